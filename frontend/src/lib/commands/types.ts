// Records as the commands answer them: snake_case keys, every key present, absent values null.

export interface Page {
  id: string;
  date: string;
  page_number: number;
  context: string | null;
  what_matters_now: string | null;
  what_shifted: string | null;
  what_shifted_complete: boolean;
  what_shifted_edited: boolean;
  voice_memo_path: string | null;
  voice_memo_transcript: string | null;
  created_at: string;
  updated_at: string;
  parent_id: string | null;
  is_open: boolean;
  lineage_id: string | null;
  content_json: string | null;
}

export interface Line {
  id: string;
  page_id: string;
  position: number;
  text: string;
  state: string;
  margin_mark: boolean;
  is_commitment: boolean;
  commitment_confirmed: boolean;
  commitment_closed: boolean;
  commitment_context: string | null;
  created_at: string;
  pause_duration_ms?: number | null;
}

export interface SessionMarker {
  id: string;
  page_id: string;
  timestamp: string;
  label: string | null;
}

export interface PageWithLines {
  page: Page;
  lines: Line[];
  session_markers?: SessionMarker[];
}

export interface PageSummary {
  id: string;
  date: string;
  page_number: number;
  preview_lines: string[];
  what_matters_now: string | null;
  what_shifted?: string | null;
  what_shifted_complete: boolean;
  is_open: boolean;
  parent_id: string | null;
  lineage_id?: string | null;
  line_count: number;
  created_at: string;
  content_json?: string | null;
  pin_count?: number;
  backlink_count?: number;
  updated_at?: string | null;
}

/** A search result: the summary without its document, and an extract around the match. */
export interface SearchHit extends PageSummary {
  content_json: null;
  snippet: string;
}

export interface ReindexProgress {
  running: boolean;
  done: number;
  total: number;
}

/** The figures of long native work (re-key, image backfill, export): items or bytes done of total. */
export type WorkProgress = ReindexProgress;

export interface PageMentionItem {
  page_id: string;
  date: string;
  page_number: number;
  what_matters_now: string | null;
  lineage_id: string | null;
  lineage_mode: string | null;
}

/** A pin. */
export interface SharedObject {
  id: string;
  lineage_id: string | null;
  source_page_id: string | null;
  source_page_lineage_id: string | null;
  object_type: string;
  title: string | null;
  content: string;
  status: 'open' | 'closed' | 'orphaned' | string;
  position: number;
  auto_insert: boolean | number;
  diverged: boolean;
  created_at: string;
  updated_at: string;
}

/** A pin as a reference target; it carries no source page id. */
export interface PinReferenceItem {
  id: string;
  title: string | null;
  content: string | null;
  updated_at: string;
  scope_label: string;
  lineage_id: string | null;
}

/** A trail. */
export interface Lineage {
  id: string;
  name: string;
  created_at: string;
  mode: 'discrete' | 'continuous' | string;
  parent_id: string | null;
}

export interface Block {
  id: string;
  page_id: string;
  block_type: string;
  name: string | null;
  position: number;
  is_shared: boolean;
  created_at: string;
}

export interface BlockItem {
  id: string;
  block_id: string;
  text: string;
  state: string;
  position: number;
  created_at: string;
}

export interface BlockWithItems {
  block: Block;
  items: BlockItem[];
}

export interface FoldResult {
  pages_moved: number;
  pins_moved: number;
}

export interface ShiftItem {
  date: string;
  text: string;
  what_matters_now?: string | null;
}

export interface GroundData {
  first_write_date: string | null;
  total_pages: number;
  writing_dates: string[];
  recent_shifts: ShiftItem[];
}

export interface StartupFailure {
  message: string;
  db_path: string;
  needs_passphrase: boolean;
}

export interface DesktopAction {
  kind: string;
  value?: unknown;
}

export interface GlobalShortcutStatus {
  value: string;
  reason: string | null;
}

export interface SyncStatus {
  relay_url: string | null;
  user_id: string | null;
  device_id: string | null;
  enabled: boolean;
  configured: boolean;
  last_seen_user_seq: number;
  last_sync_at_ms: number | null;
  last_error: string | null;
  keys_at_rest_unprotected: boolean;
  revoked: boolean;
  /** Operations the upload parked because it cannot seal them, and the first one's reason. */
  parked_count: number;
  parked_reason: string | null;
}

export interface SyncErrorEntry {
  at_ms: number;
  kind: string;
  message: string;
}

export interface DeviceView {
  id: string;
  label: string | null;
  created_at: number;
  revoked_at: number | null;
  device_kex_pub: string | null;
  device_sign_pub: string;
  last_seen_ms: number | null;
}

export interface PairStartResult {
  qr_payload: string;
  pair_token: string;
  expires_at: number;
}

export interface PairExistingSas {
  sas: string;
  ephemeral_pub_b64: string;
}

export interface PairJoinResult {
  sas: string;
  user_id: string;
  relay_url: string;
}

export interface EnrollResult {
  user_id: string;
  device_id: string;
}

export interface QuotaResponse {
  used: number;
  cap: number | null;
  tier: string;
}

export interface EmailStatus {
  email: string | null;
  verified: boolean;
}

export interface OpKindCount {
  kind: string;
  count: number;
}

export interface OpLogStats {
  total: number;
  by_kind: OpKindCount[];
  backfill_complete: boolean;
  hlc_physical_ms: number | null;
  hlc_logical: number | null;
  local_only: number;
  pending_upload: number;
  failed: number;
}

export interface AttachmentRow {
  blob_hash: string;
  filename: string;
  mime_type: string | null;
  size_bytes: number;
  sync: boolean;
  has_local: boolean;
  created_at: string;
}

export interface QuellaneSession {
  id: string;
  page_id: string;
  intended_min: number;
  actual_sec: number;
  completed: boolean;
  started_at: string;
  ended_at: string;
}

export interface SaveLineInput {
  text: string;
  state: string;
  pause_duration_ms?: number | null;
}

export interface ZipTextFile {
  path: string;
  content: string;
}

export interface ZipImage {
  srcPath: string;
  destFilename: string;
}

/** One image of the trail export's batched copy: a local file, or a blob by its hash. */
export type ExportImageCopy = ({ srcPath: string } | { blobHash: string }) & { destFilename: string };

export interface ExportImageCopyReport {
  /** Images with a source: a path, or a blob with a local file. */
  resolved: number;
  copied: number;
  /** The failure that ended the copies; null when every copy ran. */
  error: string | null;
}

export interface TrailExportData {
  lineages: { id: string; name: string; mode: string; parent_id: string | null; created_at: string }[];
  pages: {
    id: string;
    date: string;
    page_number: number;
    lineage_id: string | null;
    what_matters_now: string | null;
    content_json: string | null;
    created_at: string;
    updated_at: string;
  }[];
  pins: {
    id: string;
    lineage_id: string | null;
    source_page_id: string;
    object_type: string;
    title: string | null;
    content: string;
    position: number;
    auto_insert: boolean;
    created_at: string;
    updated_at: string;
  }[];
  skipped_orphan_pin_count: number;
}

/** A pair [trail id, count]; the trail id is null for the pins without a trail. */
export type TrailCount = [string | null, number];
