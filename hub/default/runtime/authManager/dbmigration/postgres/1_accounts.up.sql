-- Users, roles and permissions of access control, and the links between them.
CREATE TABLE users (
  id BIGSERIAL PRIMARY KEY,
  created_at TIMESTAMPTZ,
  updated_at TIMESTAMPTZ,
  name TEXT NOT NULL UNIQUE,
  email TEXT,
  description TEXT,
  is_active BOOLEAN,
  password TEXT NOT NULL,
  expired_after TIMESTAMPTZ,
  changed_password_at TIMESTAMPTZ,
  remind_password_expired_after TIMESTAMPTZ,
  flag TEXT NOT NULL DEFAULT ''
);

CREATE TABLE roles (
  id BIGSERIAL PRIMARY KEY,
  created_at TIMESTAMPTZ,
  updated_at TIMESTAMPTZ,
  name TEXT NOT NULL UNIQUE,
  description TEXT
);

CREATE TABLE permissions (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  urls TEXT NOT NULL
);

CREATE TABLE user_roles (
  user_id BIGINT NOT NULL,
  role_id BIGINT NOT NULL,
  PRIMARY KEY (user_id, role_id)
);
CREATE INDEX idx_user_roles_role_id ON user_roles (role_id);

CREATE TABLE role_permissions (
  role_id BIGINT NOT NULL,
  permission_id TEXT NOT NULL,
  PRIMARY KEY (role_id, permission_id)
);
