// The export-file commands of the program over an in-memory folder: the
// render's positioned writes land in `files` by file name.
import type { RawArgs } from "./stand-in-host";

export function exportFileCommands(
  files: Map<string, Buffer>,
  pathOf: (fileName: string) => string,
  onWrite?: (headers: Record<string, string>) => void,
) {
  return {
    write_trovel_export_file_bytes_at: ({ headers, body }: RawArgs) => {
      onWrite?.(headers);
      const name = decodeURIComponent(headers["x-trovel-file-name"]);
      const position = Number(headers["x-trovel-position"]);
      let file = files.get(name) ?? Buffer.alloc(0);
      if (position + body.byteLength > file.byteLength)
        file = Buffer.concat([file, Buffer.alloc(position + body.byteLength - file.byteLength)]);
      Buffer.from(body).copy(file, position);
      files.set(name, file);
    },
    get_trovel_export_file_path: ({ fileName }: { fileName: string }) => pathOf(fileName),
    stat_trovel_export_file: ({ fileName }: { fileName: string }) => files.get(fileName)?.byteLength ?? 0,
    remove_trovel_export_file: ({ fileName }: { fileName: string }) => void files.delete(fileName),
    finish_trovel_export_file: ({ partialFileName, fileName }: { partialFileName: string; fileName: string }) => {
      const file = files.get(partialFileName);
      if (!file) throw new Error("No such file or directory (os error 2)");
      files.delete(partialFileName);
      files.set(fileName, file);
    },
  };
}
