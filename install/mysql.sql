-- Base schema for MySQL and MariaDB. {{prefix}} is the table prefix.
-- Safe to run again: every statement creates only what is missing.
-- Statements are split at every semicolon, so none may appear in a literal or a comment.
-- Long texts are TEXT/MEDIUMTEXT NULL (TEXT columns take no default on MySQL), read as '' when NULL.
-- Names that must match exactly (user names, slugs, file and URL paths) use the binary collation
-- utf8mb4_bin, so "Zeta" and "zeta" stay two rows as they do on SQLite. Schema upkeep gives existing
-- tables the same.

CREATE TABLE IF NOT EXISTS {{prefix}}admins (
  id BIGINT NOT NULL AUTO_INCREMENT,
  username VARCHAR(191) COLLATE utf8mb4_bin NOT NULL,
  password_hash VARCHAR(255) NOT NULL DEFAULT '',
  display_name VARCHAR(128) NOT NULL DEFAULT '',
  status TINYINT NOT NULL DEFAULT 1,
  last_login_at BIGINT NOT NULL DEFAULT 0,
  session_gen BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uk_{{prefix}}admins_username (username)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS {{prefix}}projects (
  id BIGINT NOT NULL AUTO_INCREMENT,
  slug VARCHAR(191) COLLATE utf8mb4_bin NOT NULL,
  alias VARCHAR(255) NOT NULL DEFAULT '',
  summary TEXT NULL,
  icon VARCHAR(512) NOT NULL DEFAULT '',
  cover VARCHAR(1024) NOT NULL DEFAULT '',
  website VARCHAR(512) NOT NULL DEFAULT '',
  demo TEXT NULL,
  badge VARCHAR(64) NOT NULL DEFAULT '',
  badge_color VARCHAR(32) NOT NULL DEFAULT '',
  badge_position VARCHAR(32) NOT NULL DEFAULT 'top-left',
  announcement TEXT NULL,
  announcement_enabled TINYINT NOT NULL DEFAULT 0,
  sort_order INT NOT NULL DEFAULT 0,
  visible TINYINT NOT NULL DEFAULT 1,
  entry_count INT NOT NULL DEFAULT 0,
  -- YYYYMMDD of the latest update entry, not Unix seconds
  last_entry_at BIGINT NOT NULL DEFAULT 0,
  index_status VARCHAR(32) NOT NULL DEFAULT 'idle',
  last_indexed_at BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uk_{{prefix}}projects_slug (slug),
  KEY idx_{{prefix}}projects_visible (visible, sort_order)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS {{prefix}}entries (
  id BIGINT NOT NULL AUTO_INCREMENT,
  project_id BIGINT NOT NULL,
  rel_path VARCHAR(512) COLLATE utf8mb4_bin NOT NULL,
  url_path VARCHAR(768) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  title VARCHAR(512) NOT NULL DEFAULT '',
  summary TEXT NULL,
  tags TEXT NULL,
  categories TEXT NULL,
  entry_type VARCHAR(16) NOT NULL DEFAULT 'update',
  entry_date INT NOT NULL DEFAULT 0,
  content_text MEDIUMTEXT NULL,
  content_hash VARCHAR(64) NOT NULL DEFAULT '',
  file_mtime BIGINT NOT NULL DEFAULT 0,
  file_size BIGINT NOT NULL DEFAULT 0,
  status TINYINT NOT NULL DEFAULT 1,
  like_count INT NOT NULL DEFAULT 0,
  useful_count INT NOT NULL DEFAULT 0,
  comment_count INT NOT NULL DEFAULT 0,
  badge VARCHAR(64) NOT NULL DEFAULT '',
  badge_color VARCHAR(32) NOT NULL DEFAULT '',
  prev_entry_id BIGINT NOT NULL DEFAULT -1,
  next_entry_id BIGINT NOT NULL DEFAULT -1,
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uk_{{prefix}}entries_path (project_id, rel_path),
  KEY idx_{{prefix}}entries_project_date (project_id, status, entry_date),
  KEY idx_{{prefix}}entries_date (status, entry_date, id, entry_type, project_id),
  KEY idx_{{prefix}}entries_id_date (id, status, entry_type, entry_date, project_id),
  KEY idx_{{prefix}}entries_type_date (status, entry_type, entry_date, project_id),
  KEY idx_{{prefix}}entries_project_type_date (project_id, status, entry_type, entry_date),
  KEY idx_{{prefix}}entries_url (url_path(191)),
  FULLTEXT KEY idx_{{prefix}}entries_fulltext (title, summary, content_text, tags)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS {{prefix}}comments (
  id BIGINT NOT NULL AUTO_INCREMENT,
  entry_id BIGINT NOT NULL,
  nickname VARCHAR(64) NOT NULL DEFAULT '',
  content TEXT NULL,
  status VARCHAR(16) NOT NULL DEFAULT 'pending',
  ip_hash VARCHAR(32) NOT NULL DEFAULT '',
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_{{prefix}}comments_entry (entry_id, status),
  KEY idx_{{prefix}}comments_status (status, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS {{prefix}}reactions (
  id BIGINT NOT NULL AUTO_INCREMENT,
  entry_id BIGINT NOT NULL,
  kind VARCHAR(16) NOT NULL,
  visitor_key VARCHAR(64) NOT NULL,
  created_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uk_{{prefix}}reactions_visitor (entry_id, kind, visitor_key)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS {{prefix}}index_jobs (
  id BIGINT NOT NULL AUTO_INCREMENT,
  project_slug VARCHAR(191) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  scope VARCHAR(16) NOT NULL DEFAULT 'single',
  status VARCHAR(16) NOT NULL DEFAULT 'running',
  added INT NOT NULL DEFAULT 0,
  updated INT NOT NULL DEFAULT 0,
  deleted INT NOT NULL DEFAULT 0,
  errors INT NOT NULL DEFAULT 0,
  started_at BIGINT NOT NULL DEFAULT 0,
  finished_at BIGINT NOT NULL DEFAULT 0,
  message TEXT NULL,
  PRIMARY KEY (id),
  KEY idx_{{prefix}}index_jobs_started (started_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
