// The services one clip session runs on; tests pass their own.
import { localStore, type RecordSwap } from "../store/local-store";
import type { SessionRecord } from "../session/record";
import { createApiKeys, createTranscriptionService, hostCredentials, type TranscriptionService } from "./transcription";
import { compressChunk } from "./cloudAudio";
import { createProjectData, type ProjectData } from "../store/project-data";
import { projectService, type ProjectService } from "./projects";
import { createStepStore, type StepStore } from "./steps";

export interface RecordAccess {
  getRecord(namespace: string, key: string): Promise<unknown>;
  putRecord(namespace: string, key: string, projectId: string, payload: unknown): Promise<void>;
  deleteRecord(namespace: string, key: string): Promise<void>;
  // Writes only while the record still holds `expected` (see the local store).
  putRecordIfUnchanged(
    namespace: string,
    key: string,
    projectId: string,
    expected: unknown,
    payload: unknown,
  ): Promise<RecordSwap>;
}

// How a clip session's writes reach its project: through the page's project
// writers, so that deleting the project waits for the writes it finds
// running and refuses later ones (each refusal is told to the user).
export interface ProjectWriteGate {
  // One write of the project's records, in the project's write chain.
  run<T>(projectId: string, write: () => Promise<T>): Promise<T>;
  // The session record (the project's metadata): written after the writer's
  // debounce time, or at once (resolving once it is written).
  scheduleSessionRecord(projectId: string, record: SessionRecord): void;
  writeSessionRecord(projectId: string, record: SessionRecord): Promise<void>;
  // Writes every session record still waiting for its debounce time.
  flushSessionRecords(): Promise<void>;
}

export interface SessionServices {
  records: RecordAccess;
  writes: ProjectWriteGate;
  steps: StepStore;
  projects: ProjectService;
  transcription: TranscriptionService;
  data: ProjectData;
  reportSaveFailure(error: unknown): void;
}

// Record access whose writes go through the gate, each under the project it
// names (a record of no project is written as it comes).
export function gatedRecords(records: RecordAccess, gate: ProjectWriteGate): RecordAccess {
  const through = <T>(projectId: string | null | undefined, write: () => Promise<T>) =>
    projectId ? gate.run(projectId, write) : write();
  return {
    getRecord: (n, k) => records.getRecord(n, k),
    putRecord: (n, k, p, v) => through(p, () => records.putRecord(n, k, p, v)),
    // Taking a record away leaves nothing behind that a deletion could miss.
    deleteRecord: (n, k) => records.deleteRecord(n, k),
    putRecordIfUnchanged: (n, k, p, expected, v) =>
      through(p, () => records.putRecordIfUnchanged(n, k, p, expected, v)),
  };
}

let shared: SessionServices | null = null;

// The page's session services over the local store, writing through `gate`
// (the page's project writers; given by the caller, which knows them).
export function sessionServices(gate: ProjectWriteGate): SessionServices {
  if (shared && shared.writes === gate) return shared;
  const records = gatedRecords(
    {
      getRecord: (n, k) => localStore.getRecord(n, k),
      putRecord: async (n, k, p, v) => {
        await localStore.putRecord(n, k, p, v);
      },
      deleteRecord: (n, k) => localStore.deleteRecord(n, k),
      putRecordIfUnchanged: (n, k, p, expected, v) => localStore.putRecordIfUnchanged(n, k, p, expected, v),
    },
    gate,
  );
  shared = {
    records,
    writes: gate,
    steps: createStepStore(records),
    projects: projectService(),
    transcription: createTranscriptionService({
      cache: records,
      apiKeys: createApiKeys(hostCredentials),
      compress: compressChunk,
    }),
    data: createProjectData(),
    reportSaveFailure: (e) => localStore.reportSaveFailure(e),
  };
  return shared;
}
