CREATE TABLE IF NOT EXISTS job (
  job_id INTEGER PRIMARY KEY AUTOINCREMENT,
  batch_id VARCHAR(36) NOT NULL DEFAULT '',
  device_id VARCHAR(36) NOT NULL DEFAULT '',
  action VARCHAR(64) NOT NULL DEFAULT '',
  payload TEXT,
  status VARCHAR(20) NOT NULL DEFAULT '',
  schedule TEXT,
  retry_policy TEXT,
  created_at TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT '',
  completed_at TEXT,
  error_message TEXT NOT NULL DEFAULT '',
  result TEXT
);
CREATE INDEX IF NOT EXISTS idx_job_status ON job (status);
CREATE INDEX IF NOT EXISTS idx_job_action ON job (action);
