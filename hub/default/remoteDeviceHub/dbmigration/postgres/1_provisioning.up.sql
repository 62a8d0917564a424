CREATE TABLE IF NOT EXISTS service (
  id UUID PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  properties JSONB,
  api_key TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS enrollment (
  id UUID PRIMARY KEY,
  model_name TEXT NOT NULL,
  serial_number TEXT NOT NULL,
  properties JSONB,
  certificate TEXT NOT NULL DEFAULT '',
  private_key TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMPTZ,
  updated_at TIMESTAMPTZ
);
CREATE UNIQUE INDEX IF NOT EXISTS modelname_serialnumber_index ON enrollment (model_name, serial_number);
CREATE TABLE IF NOT EXISTS enrollment_services (
  enrollment_id UUID NOT NULL REFERENCES enrollment (id) ON DELETE CASCADE,
  service_id UUID NOT NULL REFERENCES service (id),
  enabled BOOLEAN NOT NULL DEFAULT FALSE,
  properties JSONB,
  created_at TIMESTAMPTZ,
  updated_at TIMESTAMPTZ,
  PRIMARY KEY (enrollment_id, service_id)
);
CREATE INDEX IF NOT EXISTS enrollment_service_index ON enrollment_services (enrollment_id, service_id);
CREATE TABLE IF NOT EXISTS config (
  config_id SERIAL PRIMARY KEY,
  config_name VARCHAR(50) NOT NULL DEFAULT '',
  description VARCHAR(1000) NOT NULL DEFAULT '',
  model_name VARCHAR(50) NOT NULL DEFAULT '',
  source VARCHAR(30) NOT NULL DEFAULT '',
  file_name VARCHAR(50) NOT NULL DEFAULT '',
  file_content BYTEA,
  created_at TIMESTAMPTZ,
  updated_at TIMESTAMPTZ
);
CREATE TABLE IF NOT EXISTS firmware (
  firmware_id SERIAL PRIMARY KEY,
  category VARCHAR(30) NOT NULL DEFAULT '',
  source VARCHAR(30) NOT NULL DEFAULT '',
  series_name VARCHAR(50) NOT NULL DEFAULT '',
  version VARCHAR(30) NOT NULL DEFAULT '',
  description VARCHAR(1000) NOT NULL DEFAULT '',
  built_at TIMESTAMPTZ,
  released_at TIMESTAMPTZ,
  created_at TIMESTAMPTZ,
  updated_at TIMESTAMPTZ
);
