-- Users, roles and permissions of access control, and the links between them.
CREATE TABLE users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at DATETIME,
  updated_at DATETIME,
  name TEXT NOT NULL UNIQUE,
  email TEXT,
  description TEXT,
  is_active NUMERIC,
  password TEXT NOT NULL,
  expired_after DATETIME,
  changed_password_at DATETIME,
  remind_password_expired_after DATETIME,
  flag TEXT NOT NULL DEFAULT ''
);

CREATE TABLE roles (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at DATETIME,
  updated_at DATETIME,
  name TEXT NOT NULL UNIQUE,
  description TEXT
);

CREATE TABLE permissions (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  urls TEXT NOT NULL
);

CREATE TABLE user_roles (
  user_id INTEGER NOT NULL,
  role_id INTEGER NOT NULL,
  PRIMARY KEY (user_id, role_id)
);
CREATE INDEX idx_user_roles_role_id ON user_roles (role_id);

CREATE TABLE role_permissions (
  role_id INTEGER NOT NULL,
  permission_id TEXT NOT NULL,
  PRIMARY KEY (role_id, permission_id)
);
