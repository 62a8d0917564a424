CREATE TABLE IF NOT EXISTS device (
  device_id VARCHAR(36) PRIMARY KEY,
  device_name VARCHAR(255) NOT NULL DEFAULT '',
  serial_number VARCHAR(15) NOT NULL DEFAULT '',
  mac VARCHAR(17) NOT NULL DEFAULT '',
  model_name VARCHAR(50) NOT NULL DEFAULT '',
  firmware_version VARCHAR(50) NOT NULL DEFAULT '',
  ip VARCHAR(15) NOT NULL DEFAULT '',
  location VARCHAR(255) NOT NULL DEFAULT '',
  protocol TEXT NOT NULL DEFAULT '',
  protocol_data TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_device_mac ON device (mac);
