// One thin wrapper per command, named after it in camelCase, taking one positional parameter per
// argument key in the command's declared order. These wrappers are the only users of
// invokeCommand. The wrappers of commands that change trails, pins or references send
// "velbrin:trail-mutated" after success (never after a failure).
import { invokeCommand } from './client';
import { emitTrailMutated } from './events';
import type * as T from './types';

export { invokeCommand } from './client';
export type * from './types';

type Bytes = Uint8Array | number[] | null | undefined;

/** Byte arrays cross as plain arrays of numbers; absent bytes cross as null. */
function byteArray(bytes: Bytes): number[] | null {
  if (bytes == null) return null;
  return Array.from(bytes);
}

const call = invokeCommand;

async function mutating<R>(name: string, args: Record<string, unknown>): Promise<R> {
  const result = await invokeCommand<R>(name, args);
  emitTrailMutated();
  return result;
}

// Pages, lines and content.
export const getOrCreateToday = () => call<T.PageWithLines>('get_or_create_today');
export const localToday = () => call<string>('local_today');
export const getPage = (date?: string | null, pageNumber?: number | null, pageId?: string | null) =>
  call<T.PageWithLines | null>('get_page', {
    date: date ?? null,
    pageNumber: pageNumber ?? null,
    pageId: pageId ?? null,
  });
export const createNewPage = (date: string) => call<T.PageWithLines>('create_new_page', { date });
export const clonePageForNewDay = (sourcePageId: string, targetDate: string) =>
  call<T.PageWithLines>('clone_page_for_new_day', { sourcePageId, targetDate });
export const cleanupOrphanPages = () => call<number>('cleanup_orphan_pages');
export const cleanupEmptyDayMarkers = () => call<number>('cleanup_empty_day_markers');
export const updateWhatMattersNow = (pageId: string, text: string) =>
  mutating<null>('update_what_matters_now', { pageId, text });
export const updateWhatShifted = (pageId: string, text?: string | null) =>
  call<null>('update_what_shifted', { pageId, text: text ?? null });
export const getAdjacentPage = (pageId: string, direction: 'next' | 'prev') =>
  call<T.PageWithLines | null>('get_adjacent_page', { pageId, direction });
export const getPageCountForDate = (date: string) => call<number>('get_page_count_for_date', { date });
/** The pages of a day; `withContent` false leaves their documents out (a list needs none). */
export const getFocusesForDate = (date: string, withContent = true) =>
  call<T.PageSummary[]>('get_focuses_for_date', withContent ? { date } : { date, withContent });
export const getFocusLineage = (pageId: string) =>
  call<T.PageSummary[]>('get_focus_lineage', { pageId });
export const getFocusPickerList = () => call<T.PageSummary[]>('get_focus_picker_list');
export const getOpenFocuses = () => call<T.PageSummary[]>('get_open_focuses');
export const deleteFocus = (pageId: string) => mutating<null>('delete_focus', { pageId });
export const setFocusParent = (pageId: string, parentId: string) =>
  call<null>('set_focus_parent', { pageId, parentId });
export const getThread = (limit = 20, offset = 0, orderBy = 'date') =>
  call<T.PageSummary[]>('get_thread', { limit, offset, orderBy });
/** One window of search results (50 by default), newest page first, snippets instead of documents. */
export const searchPages = (query: string, offset = 0, limit = 50) =>
  call<T.SearchHit[]>('search_pages', { query, offset, limit });
/** The search index's rebuild, read after each "search-reindex-progress" event. */
export const searchReindexProgress = () => call<T.ReindexProgress>('search_reindex_progress');
export const getGroundData = () => call<T.GroundData>('get_ground_data');
export const checkAndAddSessionMarker = (pageId: string) =>
  call<T.SessionMarker | null>('check_and_add_session_marker', { pageId });
export const saveLine = (pageId: string, input: T.SaveLineInput) =>
  call<T.Line>('save_line', { pageId, input });
export const insertLineAt = (pageId: string, position: number, text: string) =>
  call<T.Line>('insert_line_at', { pageId, position, text });
export const deleteLine = (lineId: string) => call<null>('delete_line', { lineId });
export const updateLineText = (lineId: string, text: string) =>
  call<null>('update_line_text', { lineId, text });
export const strikeLine = (lineId: string, state: string) =>
  call<null>('strike_line', { lineId, state });
export const reorderLines = (pageId: string, lineIds: string[]) =>
  call<null>('reorder_lines', { pageId, lineIds });
export const savePageContent = (pageId: string, contentJson: string, yjsState?: Bytes) =>
  call<null>('save_page_content', { pageId, contentJson, yjsState: byteArray(yjsState) });
export const savePageContentWithPinRefresh = (pageId: string, contentJson: string, yjsState?: Bytes) =>
  call<null>('save_page_content_with_pin_refresh', {
    pageId,
    contentJson,
    yjsState: byteArray(yjsState),
  });
export const saveTrailContent = (lineageId: string, pageId: string, contentJson: string) =>
  call<null>('save_trail_content', { lineageId, pageId, contentJson });
export const loadPageContentForModal = (pageId: string) =>
  call<string>('load_page_content_for_modal', { pageId });
export const getQuellaneSessionsForDate = (date: string) =>
  call<T.QuellaneSession[]>('get_quellane_sessions_for_date', { date });
export const saveQuellaneSession = (
  pageId: string,
  intendedMin: number,
  actualSec: number,
  completed: boolean,
  startedAt: string,
  endedAt: string,
) =>
  call<T.QuellaneSession>('save_quellane_session', {
    pageId,
    intendedMin,
    actualSec,
    completed,
    startedAt,
    endedAt,
  });

// Blocks.
export const createBlock = (pageId: string, blockType: string, name?: string | null) =>
  call<T.BlockWithItems>('create_block', { pageId, blockType, name: name ?? null });
export const addBlockItem = (blockId: string, text: string) =>
  call<T.BlockItem>('add_block_item', { blockId, text });
export const updateBlockItemState = (itemId: string, state: string) =>
  call<null>('update_block_item_state', { itemId, state });
export const updateBlockItemText = (itemId: string, text: string) =>
  call<null>('update_block_item_text', { itemId, text });
export const getBlocksForPage = (pageId: string) =>
  call<T.BlockWithItems[]>('get_blocks_for_page', { pageId });
export const getInheritedSharedBlocks = (pageId: string) =>
  call<T.BlockWithItems[]>('get_inherited_shared_blocks', { pageId });
export const promoteBlockToShared = (blockId: string) =>
  call<null>('promote_block_to_shared', { blockId });

// Onboarding and settings.
export const checkOnboardingComplete = () => call<boolean>('check_onboarding_complete');
export const markOnboardingComplete = () => call<null>('mark_onboarding_complete');
export const getSetting = (key: string) => call<string | null>('get_setting', { key });
export const setSetting = (key: string, value: string) => call<null>('set_setting', { key, value });
export const setCloseToTray = (enabled: boolean) => call<null>('set_close_to_tray', { enabled });
export const getGlobalShortcut = () => call<T.GlobalShortcutStatus>('get_global_shortcut');
export const setGlobalShortcut = (accel: string) =>
  call<T.GlobalShortcutStatus>('set_global_shortcut', { accel });
export const getStartAtLogin = () => call<boolean>('get_start_at_login');
export const setStartAtLogin = (enabled: boolean) => call<boolean>('set_start_at_login', { enabled });
export const takeDesktopActions = () => call<T.DesktopAction[] | null>('take_desktop_actions');
export const deleteAllData = () => call<null>('delete_all_data');

// Trails.
export const getLineages = () => call<T.Lineage[]>('get_lineages');
export const createLineage = (name: string, mode = 'discrete', parentId?: string | null) =>
  call<T.Lineage>('create_lineage', { name, mode, parentId: parentId ?? null });
export const setFocusLineage = (pageId: string, lineageId?: string | null) =>
  mutating<null>('set_focus_lineage', { pageId, lineageId: lineageId ?? null });
export const appendPageToCanonical = (sourcePageId: string, lineageId: string) =>
  call<T.PageWithLines>('append_page_to_canonical', { sourcePageId, lineageId });
export const getCanonicalTrailPage = (lineageId: string) =>
  call<T.PageWithLines | null>('get_canonical_trail_page', { lineageId });
export const deleteLineage = (lineageId: string, targetLineageId?: string | null) =>
  mutating<null>('delete_lineage', { lineageId, targetLineageId: targetLineageId ?? null });
export const renameLineage = (lineageId: string, newName: string) =>
  mutating<T.Lineage>('rename_lineage', { lineageId, newName });
export const setLineageParent = (lineageId: string, newParentId?: string | null) =>
  mutating<T.Lineage>('set_lineage_parent', { lineageId, newParentId: newParentId ?? null });
export const foldLineage = (sourceId: string, targetId: string) =>
  mutating<T.FoldResult>('fold_lineage', { sourceId, targetId });
export const getLineagePath = (lineageId: string) =>
  call<T.PageSummary[]>('get_lineage_path', { lineageId });
export const getTrailPages = (lineageId: string) =>
  call<T.PageWithLines[]>('get_trail_pages', { lineageId });
export const getTrailPageCounts = () => call<T.TrailCount[]>('get_trail_page_counts', {});
export const getTrailPinCounts = () => call<T.TrailCount[]>('get_trail_pin_counts', {});

// Mentions and backlinks.
export const searchPagesForMention = (query: string, limit = 50) =>
  call<T.PageMentionItem[]>('search_pages_for_mention', { query, limit });
export const getPageForMention = (pageId: string) =>
  call<T.PageMentionItem | null>('get_page_for_mention', { pageId });
export const getBacklinksForPage = (targetPageId: string) =>
  call<T.PageMentionItem[]>('get_backlinks_for_page', { targetPageId });
export const getBacklinksForPin = (pinId: string) =>
  call<T.PageMentionItem[]>('get_backlinks_for_pin', { pinId });

// Pins.
export const getPins = (lineageId?: string | null) =>
  call<T.SharedObject[]>('get_pins', { lineageId: lineageId ?? null });
export const createPin = (
  lineageId: string | null,
  sourcePageId: string,
  objectType: string,
  content: string,
  title?: string | null,
) =>
  mutating<T.SharedObject>('create_pin', {
    lineageId,
    sourcePageId,
    objectType,
    content,
    title: title ?? null,
  });
export const updatePinStatus = (id: string, status: string) =>
  mutating<null>('update_pin_status', { id, status });
export const updatePinContent = (id: string, content: string, title?: string | null) =>
  mutating<null>('update_pin_content', { id, content, title: title ?? null });
export const updatePinScope = (id: string, lineageId?: string | null) =>
  mutating<null>('update_pin_scope', { id, lineageId: lineageId ?? null });
export const deletePin = (id: string) => mutating<null>('delete_pin', { id });
export const updatePinAutoInsert = (id: string, autoInsert: boolean) =>
  mutating<null>('update_pin_auto_insert', { id, autoInsert });
export const getPinForReference = (pinId: string) =>
  call<T.PinReferenceItem | null>('get_pin_for_reference', { pinId });
export const searchPinsForMention = (query: string, limit = 50, lineageId?: string | null) =>
  call<T.PinReferenceItem[]>('search_pins_for_mention', { query, limit, lineageId: lineageId ?? null });
// Order is the panel's own: nothing else shows it, so a reorder makes no one read the pins again.
export const reorderPins = (ids: string[]) => call<null>('reorder_pins', { ids });
export const resolvePinDivergence = (pinId: string, action: string, newContent?: string | null) =>
  call<null>('resolve_pin_divergence', { pinId, action, newContent: newContent ?? null });
export const getCarryForwardPins = (lineageId: string) =>
  call<T.SharedObject[]>('get_carry_forward_pins', { lineageId });

// Lock and encryption.
export const checkEncryptionStatus = () => call<boolean>('check_encryption_status');
export const setupEncryption = (passphrase: string) => call<null>('setup_encryption', { passphrase });
export const changePassphrase = (current: string, next: string) =>
  call<null>('change_passphrase', { current, next });
export const removeEncryption = (current: string) => call<null>('remove_encryption', { current });
/** The file rewrite of the three commands above, read after each "rekey-progress" event. */
export const rekeyProgress = () => call<T.WorkProgress>('rekey_progress');
/** The launch's local-image backfill, read after each "image-backfill-progress" event. */
export const imageBackfillProgress = () => call<T.WorkProgress>('image_backfill_progress');
export const unlock = (passphrase: string) => call<boolean>('unlock', { passphrase });
export const lock = () => call<null>('lock');
export const startupFailure = () => call<T.StartupFailure | null>('startup_failure');
export const getLockTimeout = () => call<number | null>('get_lock_timeout');
export const setLockTimeout = (minutes: number) => call<null>('set_lock_timeout', { minutes });

// Backup and export.
export const backupDatabaseGui = () => call<string>('backup_database_gui');
export const exportPagesGui = (format: string, from?: string | null, to?: string | null) =>
  call<number>('export_pages_gui', { format, from: from ?? null, to: to ?? null });
/** The figures of the page export under way (`export_pages_gui`), read after each "export-progress". */
export const exportProgress = () => call<T.WorkProgress>('export_progress');
export const exportTrailFolderListData = () =>
  call<T.TrailExportData>('export_trail_folder_list_data');
/** The same records with the pages' `content_json` left out; the texts come by page id. */
export const exportTrailFolderListIndex = () => call<T.TrailExportData>('export_trail_folder_list_index');
/** The stored `content_json` of each page, in the order of `ids` (null: no text, or no page). */
export const exportTrailFolderPageTexts = (ids: string[]) =>
  call<(string | null)[]>('export_trail_folder_page_texts', { ids });
export const exportTrailFolderPrepare = (targetDir: string, overwrite: boolean) =>
  call<null>('export_trail_folder_prepare', { targetDir, overwrite });
export const exportTrailFolderWrite = (targetDir: string, relativePath: string, content: string) =>
  call<null>('export_trail_folder_write', { targetDir, relativePath, content });
/**
 * Writes the files in order; with `sync`, the whole export is flushed to the disk afterwards.
 * With `order` (the export's id and the batch's number in it, from 0), the native side writes the
 * export's batches in that order even when the next is sent before the last answered, writes
 * nothing after a failed one, and `sync` flushes only the export's own files.
 */
export const exportTrailFolderWriteBatch = (
  targetDir: string,
  files: T.ZipTextFile[],
  sync: boolean,
  order?: { exportId: string; seq: number },
) => call<null>('export_trail_folder_write_batch', { targetDir, files, sync, ...order });
export const exportTrailFolderCopyImage = (targetDir: string, srcPath: string, destFilename: string) =>
  call<boolean>('export_trail_folder_copy_image', { targetDir, srcPath, destFilename });
/**
 * Copies every image of an export in one call (a blob hash is resolved to its local file there;
 * an image without one is skipped) and answers the images with a source, those copied and the
 * failure that ended the copies.
 */
export const exportTrailFolderCopyImages = (targetDir: string, images: T.ExportImageCopy[], exportId?: string) =>
  call<T.ExportImageCopyReport>('export_trail_folder_copy_images', { targetDir, images, ...(exportId ? { exportId } : {}) });
export const exportTrailZipShare = (
  files: T.ZipTextFile[],
  images: T.ZipImage[],
  readme?: T.ZipTextFile | null,
) => call<null>('export_trail_zip_share', { files, images, readme: readme ?? null });

// Sync.
export const syncGeneratePhrase = () => call<string>('sync_generate_phrase');
export const syncRevealPhrase = () => call<string | null>('sync_reveal_phrase');
export const syncSetup = (phrase: string, relayUrl: string) =>
  call<null>('sync_setup', { phrase, relayUrl });
export const syncEnroll = (enrollmentToken: string, deviceLabel: string) =>
  call<T.EnrollResult>('sync_enroll', { enrollmentToken, deviceLabel });
export const syncSelfEnroll = (phrase: string, relayUrl: string, deviceLabel: string) =>
  call<T.EnrollResult>('sync_self_enroll', { phrase, relayUrl, deviceLabel });
export const syncInit = (phrase: string, relayUrl: string, deviceLabel: string) =>
  call<T.EnrollResult>('sync_init', { phrase, relayUrl, deviceLabel });
export const syncRecover = (phrase: string, relayUrl: string, deviceLabel: string) =>
  call<T.EnrollResult>('sync_recover', { phrase, relayUrl, deviceLabel });
export const syncSetEnabled = (enabled: boolean) => call<null>('sync_set_enabled', { enabled });
export const syncPause = () => call<null>('sync_pause');
export const syncResume = () => call<null>('sync_resume');
export const syncSetRelayUrl = (url: string) => call<null>('sync_set_relay_url', { url });
export const syncStatus = () => call<T.SyncStatus>('sync_status');
export const syncFlushNow = () => call<null>('sync_flush_now');
export const syncForceReupload = () => call<null>('sync_force_reupload');
export const syncErrorHistory = (limit?: number | null) =>
  call<T.SyncErrorEntry[]>('sync_error_history', { limit: limit ?? null });
export const opLogStats = () => call<T.OpLogStats>('op_log_stats');
export const syncReplayFailed = () => call<number>('sync_replay_failed');
export const syncForcePull = () => call<T.SyncStatus>('sync_force_pull');
export const syncListDevices = () => call<T.DeviceView[]>('sync_list_devices');
export const syncRevokeDevice = (targetDeviceId: string) =>
  call<null>('sync_revoke_device', { targetDeviceId });
export const syncReset = () => call<null>('sync_reset');
export const syncDeleteAccount = () => call<null>('sync_delete_account');
export const syncQuota = () => call<T.QuotaResponse>('sync_quota');
export const syncSetAccountEmail = (email: string, password: string) =>
  call<null>('sync_set_account_email', { email, password });
export const syncAccountEmailStatus = () => call<T.EmailStatus>('sync_account_email_status');
export const syncRelayHealth = (relayUrl: string) => call<unknown>('sync_relay_health', { relayUrl });
export const syncSwitchRelay = (newUrl: string) => call<null>('sync_switch_relay', { newUrl });

// Pairing.
export const pairExistingStart = (ttlSeconds = 300) =>
  call<T.PairStartResult>('pair_existing_start', { ttlSeconds });
export const pairExistingFetchSas = (pairToken: string, attempts = 40) =>
  call<T.PairExistingSas>('pair_existing_fetch_sas', { pairToken, attempts });
export const pairExistingConfirm = (args: {
  pairToken: string;
  ephemeralPubB64: string;
  newDeviceLabel: string;
}) => call<null>('pair_existing_confirm', args);
export const pairNewJoin = (qrPayload: string) =>
  call<T.PairJoinResult>('pair_new_join', { qrPayload });
export const pairNewComplete = (qrPayload: string, deviceLabel: string, pollAttempts = 120) =>
  call<T.EnrollResult>('pair_new_complete', { qrPayload, deviceLabel, pollAttempts });

// Attachments and images.
export const attachmentAdd = (sourcePath: string, sync?: boolean | null) =>
  call<T.AttachmentRow>('attachment_add', { sourcePath, sync: sync ?? null });
export const attachmentAddBytes = (
  bytes: Bytes,
  filename: string,
  mimeType?: string | null,
  sync?: boolean | null,
) =>
  call<T.AttachmentRow>('attachment_add_bytes', {
    bytes: byteArray(bytes) ?? [],
    filename,
    mimeType: mimeType ?? null,
    sync: sync ?? null,
  });
export const attachmentOpen = (blobHash: string, filename: string) =>
  call<null>('attachment_open', { blobHash, filename });
export const attachmentSetSync = (blobHash: string, sync: boolean) =>
  call<null>('attachment_set_sync', { blobHash, sync });
export const attachmentList = () => call<T.AttachmentRow[]>('attachment_list');
export const attachmentGc = () => call<number>('attachment_gc');
export const attachmentLocalBytes = () => call<number>('attachment_local_bytes');
export const attachmentLocalSrc = (blobHash: string) =>
  call<string | null>('attachment_local_src', { blobHash });
export const saveImageBytes = (bytes: Bytes, ext: string) =>
  call<string>('save_image_bytes', { bytes: byteArray(bytes) ?? [], ext });
export const saveImageFile = (srcPath: string) => call<string>('save_image_file', { srcPath });
