CREATE TABLE IF NOT EXISTS logs (
  id BIGSERIAL PRIMARY KEY,
  timestamp TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '',
  severity TEXT NOT NULL DEFAULT '',
  code BIGINT NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT '',
  source_ip TEXT NOT NULL DEFAULT '',
  variables TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_logs_timestamp ON logs (timestamp);
CREATE INDEX IF NOT EXISTS idx_logs_code ON logs (code);
