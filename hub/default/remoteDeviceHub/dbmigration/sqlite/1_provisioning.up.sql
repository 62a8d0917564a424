CREATE TABLE IF NOT EXISTS service (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  properties TEXT,
  api_key TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS enrollment (
  id TEXT PRIMARY KEY,
  model_name TEXT NOT NULL,
  serial_number TEXT NOT NULL,
  properties TEXT,
  certificate TEXT NOT NULL DEFAULT '',
  private_key TEXT NOT NULL DEFAULT '',
  created_at TEXT,
  updated_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS modelname_serialnumber_index ON enrollment (model_name, serial_number);
CREATE TABLE IF NOT EXISTS enrollment_services (
  enrollment_id TEXT NOT NULL REFERENCES enrollment (id) ON DELETE CASCADE,
  service_id TEXT NOT NULL REFERENCES service (id),
  enabled BOOLEAN NOT NULL DEFAULT 0,
  properties TEXT,
  created_at TEXT,
  updated_at TEXT,
  PRIMARY KEY (enrollment_id, service_id)
);
CREATE INDEX IF NOT EXISTS enrollment_service_index ON enrollment_services (enrollment_id, service_id);
CREATE TABLE IF NOT EXISTS config (
  config_id INTEGER PRIMARY KEY AUTOINCREMENT,
  config_name VARCHAR(50) NOT NULL DEFAULT '',
  description VARCHAR(1000) NOT NULL DEFAULT '',
  model_name VARCHAR(50) NOT NULL DEFAULT '',
  source VARCHAR(30) NOT NULL DEFAULT '',
  file_name VARCHAR(50) NOT NULL DEFAULT '',
  file_content TEXT,
  created_at TEXT,
  updated_at TEXT
);
CREATE TABLE IF NOT EXISTS firmware (
  firmware_id INTEGER PRIMARY KEY AUTOINCREMENT,
  category VARCHAR(30) NOT NULL DEFAULT '',
  source VARCHAR(30) NOT NULL DEFAULT '',
  series_name VARCHAR(50) NOT NULL DEFAULT '',
  version VARCHAR(30) NOT NULL DEFAULT '',
  description VARCHAR(1000) NOT NULL DEFAULT '',
  built_at TEXT,
  released_at TEXT,
  created_at TEXT,
  updated_at TEXT
);
