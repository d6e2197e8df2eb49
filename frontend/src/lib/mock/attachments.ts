// Mock bodies of the attachment, image, export and backup commands: a plain browser keeps no files,
// so the lists are empty, the stored size is 0 and everything else answers null.
import type { Handlers } from './store';

const NULL_ANSWERS = [
  'attachment_add',
  'attachment_add_bytes',
  'attachment_gc',
  'attachment_local_src',
  'attachment_open',
  'attachment_set_sync',
  'save_image_bytes',
  'save_image_file',
  'export_pages_gui',
  'backup_database_gui',
  'export_trail_folder_list_data',
  'export_trail_folder_prepare',
  'export_trail_folder_write',
  'export_trail_folder_write_batch',
  'export_trail_folder_copy_image',
  'export_trail_zip_share',
];

export function attachmentCommands(): Handlers {
  const out: Handlers = {
    attachment_list: () => [],
    attachment_local_bytes: () => 0,
  };
  for (const name of NULL_ANSWERS) out[name] = () => null;
  return out;
}
