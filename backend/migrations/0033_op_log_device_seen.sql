-- When each device was last heard from: the newest received operation per author, read by the
-- device list without a pass over the whole log.
CREATE INDEX IF NOT EXISTS idx_op_log_received_device ON op_log(device_id, created_at) WHERE state = 'received';
