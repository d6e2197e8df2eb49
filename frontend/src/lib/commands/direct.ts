// Calls that bypass the command client and go to the shell's invoke operation directly, so that
// they work only inside the desktop shell (a screenshot or demo hook never answers them).
import { isHost, app as hostApp, NOT_A_HOST } from '../host';
import type { TrailExportData, ZipImage, ZipTextFile } from './types';

function direct<R>(cmd: string, args: Record<string, unknown> = {}): Promise<R> {
  if (!isHost()) return Promise.reject(NOT_A_HOST);
  return hostApp.invoke(cmd, args) as Promise<R>;
}

export const directUnlock = (passphrase: string) => direct<boolean>('unlock', { passphrase });
export const directSetupEncryption = (passphrase: string) =>
  direct<null>('setup_encryption', { passphrase });
export const directExportTrailFolderListData = () =>
  direct<TrailExportData>('export_trail_folder_list_data');
export const directExportTrailFolderPrepare = (targetDir: string, overwrite: boolean) =>
  direct<null>('export_trail_folder_prepare', { targetDir, overwrite });
export const directExportTrailFolderWrite = (targetDir: string, relativePath: string, content: string) =>
  direct<null>('export_trail_folder_write', { targetDir, relativePath, content });
export const directExportTrailFolderCopyImage = (
  targetDir: string,
  srcPath: string,
  destFilename: string,
) => direct<boolean>('export_trail_folder_copy_image', { targetDir, srcPath, destFilename });
export const directExportTrailZipShare = (
  files: ZipTextFile[],
  images: ZipImage[],
  readme: ZipTextFile | null,
) => direct<null>('export_trail_zip_share', { files, images, readme });
/** While images are collected for an export, a failure counts as no image. */
export const directAttachmentLocalSrc = (blobHash: string) =>
  direct<string | null>('attachment_local_src', { blobHash }).catch(() => null);
