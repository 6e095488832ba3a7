// A one-axis virtual camera that follows observed focus positions with a
// dead zone, a filtered target and limited velocity. Positions are pixels,
// motion thresholds degrees of view, times whole microseconds.

export interface KinematicPathOptions {
  minMotionToReframe?: number;
  minMotionToReframeLower?: number;
  minMotionToReframeUpper?: number;
  reframeWindow?: number;
  updateRateSeconds?: number;
  maxUpdateRate?: number;
  maxVelocity?: number;
  maxVelocityScale?: number;
  maxVelocityShift?: number;
  filteringTimeWindowUs?: number;
  meanPeriodUpdateRate?: number;
  maxDeltaTimeSec?: number;
}

export const CAMERA_KINEMATIC_OPTIONS: Readonly<KinematicPathOptions> = Object.freeze({
  minMotionToReframe: 1.2,
  reframeWindow: 0.35,
  updateRateSeconds: 0.35,
  maxUpdateRate: 0.45,
  maxVelocity: 12,
  filteringTimeWindowUs: 500_000,
  meanPeriodUpdateRate: 0.15,
});

export class KinematicPathError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "KinematicPathError";
  }
}

export class KinematicPathSolver {
  private readonly o: Required<
    Pick<
      KinematicPathOptions,
      | "reframeWindow"
      | "updateRateSeconds"
      | "maxUpdateRate"
      | "filteringTimeWindowUs"
      | "meanPeriodUpdateRate"
      | "maxDeltaTimeSec"
    >
  > &
    KinematicPathOptions;
  private initialized = false;
  private position = 0;
  private target = 0;
  private velocity = 0; // degrees per second
  private motion = false;
  private meanDeltaT = -1;
  private lastObservationUs = 0;
  private lastTimeUs = 0;
  private raw: { timeUs: number; position: number }[] = [];

  constructor(
    options: KinematicPathOptions,
    private readonly min: number,
    private readonly max: number,
    private readonly pixelsPerDegree: number,
  ) {
    this.o = {
      reframeWindow: 0,
      updateRateSeconds: 0.2,
      maxUpdateRate: 0.8,
      filteringTimeWindowUs: 0,
      meanPeriodUpdateRate: 0.25,
      maxDeltaTimeSec: 0,
      ...options,
    };
  }

  private validate(): void {
    const o = this.o;
    if (!(this.pixelsPerDegree > 0)) throw new KinematicPathError("pixels_per_degree must be larger than 0.");
    if (!(o.updateRateSeconds > 0)) throw new KinematicPathError("update_rate_seconds must be greater than 0.");
    if (!(o.filteringTimeWindowUs >= 0))
      throw new KinematicPathError("filtering_time_window_us must be greater than 0.");
    if (!(o.meanPeriodUpdateRate > 0)) throw new KinematicPathError("mean_period_update_rate must be greater than 0.");
    const hasSingle = o.minMotionToReframe !== undefined;
    const hasPair = o.minMotionToReframeLower !== undefined && o.minMotionToReframeUpper !== undefined;
    if (!hasSingle && !hasPair)
      throw new KinematicPathError(
        "Must set min_motion_to_reframe or min_motion_to_reframe_upper and min_motion_to_reframe_lower.",
      );
    const minMotion = hasSingle ? o.minMotionToReframe! : o.minMotionToReframeLower!;
    if (o.reframeWindow > minMotion)
      throw new KinematicPathError("Reframe window cannot exceed min_motion_to_reframe.");
    if (o.maxVelocity === undefined && (o.maxVelocityScale === undefined || o.maxVelocityShift === undefined))
      throw new KinematicPathError(
        "Must either set max_velocity or set both max_velocity_scale and max_velocity_shift.",
      );
  }

  // The dead zone in degrees: one value, or from the lower bound at the
  // centre of the range to the upper bound at its ends.
  private minMotion(): number {
    const o = this.o;
    if (o.minMotionToReframe !== undefined) return o.minMotionToReframe;
    const half = (this.max - this.min) / 2;
    const f = half > 0 ? Math.min(1, Math.abs(this.position - (this.min + half)) / half) : 0;
    return o.minMotionToReframeLower! + (o.minMotionToReframeUpper! - o.minMotionToReframeLower!) * f;
  }

  private velocityLimit(deltaDegrees: number): number {
    const o = this.o;
    if (o.maxVelocity !== undefined) return o.maxVelocity;
    return Math.max(Math.abs(deltaDegrees * o.maxVelocityScale!) + o.maxVelocityShift!, 0.5);
  }

  addObservation(position: number, timeUs: number): void {
    if (!this.initialized) {
      this.validate();
      this.position = Math.min(this.max, Math.max(this.min, position));
      this.target = this.position;
      this.velocity = 0;
      this.meanDeltaT = -1;
      this.motion = false;
      this.raw = [{ timeUs, position }];
      this.lastObservationUs = timeUs;
      this.lastTimeUs = timeUs;
      this.initialized = true;
      return;
    }
    if (timeUs < this.lastObservationUs) throw new KinematicPathError("Observation added before a prior observation.");
    this.raw.push({ timeUs, position });
    while (this.raw.length > 1 && this.raw[0].timeUs < timeUs - this.o.filteringTimeWindowUs) this.raw.shift();
    const sorted = this.raw.map((r) => r.position).sort((a, b) => a - b);
    const m = sorted.length >> 1;
    const med = sorted.length % 2 ? sorted[m] : (sorted[m - 1] + sorted[m]) / 2;
    const ppd = this.pixelsPerDegree;
    const minMotion = this.minMotion();
    const wanted = Math.min(this.max + minMotion * ppd, Math.max(this.min - minMotion * ppd, med));
    let deltaDegrees = (wanted - this.position) / ppd;
    if (!this.motion && Math.abs(deltaDegrees) < minMotion) {
      deltaDegrees = 0;
    } else if (this.motion && Math.abs(deltaDegrees) <= this.o.reframeWindow) {
      deltaDegrees = 0;
      this.motion = false;
    } else {
      this.target = wanted - Math.sign(deltaDegrees) * this.o.reframeWindow * ppd;
      deltaDegrees = (this.target - this.position) / ppd;
      this.motion = true;
    }
    let dt = (timeUs - this.lastObservationUs) / 1e6;
    if (this.o.maxDeltaTimeSec > 0) dt = Math.min(dt, this.o.maxDeltaTimeSec);
    if (dt > 0) {
      this.meanDeltaT =
        this.meanDeltaT < 0
          ? dt
          : this.meanDeltaT * (1 - this.o.meanPeriodUpdateRate) + dt * this.o.meanPeriodUpdateRate;
      const w = Math.min(this.meanDeltaT / this.o.updateRateSeconds, this.o.maxUpdateRate);
      const limit = this.velocityLimit(deltaDegrees);
      const v = (1 - w) * this.velocity + w * (deltaDegrees / dt);
      this.velocity = Math.max(-limit, Math.min(limit, v));
    }
    this.lastObservationUs = timeUs;
    this.updatePrediction(timeUs);
  }

  updatePrediction(timeUs: number): void {
    if (!this.initialized) throw new KinematicPathError("Prediction before first observation.");
    if (timeUs < this.lastTimeUs)
      throw new KinematicPathError("Prediction time added before a prior observation or prediction.");
    const step = this.meanDeltaT > 0 ? this.meanDeltaT : 0;
    this.position += this.velocity * step * this.pixelsPerDegree;
    if (this.position < this.min || this.position > this.max) {
      this.position = Math.min(this.max, Math.max(this.min, this.position));
      this.velocity = 0;
      this.motion = false;
    }
    this.lastTimeUs = timeUs;
  }

  getState(): { position: number; velocity: number } {
    if (!this.initialized) throw new KinematicPathError("GetState called before first observation added.");
    return { position: this.position, velocity: this.velocity };
  }

  getTargetPosition(): number {
    if (!this.initialized) throw new KinematicPathError("GetTargetPosition called before first observation added.");
    return this.target;
  }

  setState(position: number): void {
    if (!this.initialized) throw new KinematicPathError("SetState called before first observation added.");
    this.position = Math.min(this.max, Math.max(this.min, position));
  }
}
