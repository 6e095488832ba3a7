// The files the clip session keeps in a project's data folder, by the names
// stored records, agents and the native side know them under; the commands
// that read and write them are in src/store/project-data.ts.
export const TRIMMED_CLIP = "clip-trimmed.mp4";
export const TRIM_METADATA = "trim_metadata.json";
export const TRANSCRIBE_AUDIO = "transcribe-audio.wav";
export const FACE_DETECTIONS = "face_detections.json";
export const SMART_CROP_ANALYSIS = "smart_crop_analysis.json";

// How a data file is named in stored records and diagnostics.
export const dataLabel = (projectId: string, file: string) => `kelvra/projects/${projectId}/data/${file}`;
