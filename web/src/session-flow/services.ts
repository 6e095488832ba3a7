// The services one clip session runs on; tests pass their own.
import { localStore, type RecordSwap } from "../store/local-store";
import { createApiKeys, createTranscriptionService, hostCredentials, type TranscriptionService } from "./transcription";
import { compressChunk } from "./cloudAudio";
import { createProjectData, type ProjectData } from "./projectData";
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

export interface SessionServices {
  records: RecordAccess;
  steps: StepStore;
  projects: ProjectService;
  transcription: TranscriptionService;
  data: ProjectData;
  reportSaveFailure(error: unknown): void;
}

let shared: SessionServices | null = null;

export function sessionServices(): SessionServices {
  if (shared) return shared;
  const records: RecordAccess = {
    getRecord: (n, k) => localStore.getRecord(n, k),
    putRecord: async (n, k, p, v) => {
      await localStore.putRecord(n, k, p, v);
    },
    deleteRecord: (n, k) => localStore.deleteRecord(n, k),
    putRecordIfUnchanged: (n, k, p, expected, v) => localStore.putRecordIfUnchanged(n, k, p, expected, v),
  };
  shared = {
    records,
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
