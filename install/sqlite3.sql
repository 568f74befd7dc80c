-- Base schema for SQLite. {{prefix}} is the table prefix.
-- Safe to run again: every statement creates only what is missing.
-- Statements are split at every semicolon, so none may appear in a literal or a comment.

CREATE TABLE IF NOT EXISTS {{prefix}}admins (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL DEFAULT '',
  display_name TEXT NOT NULL DEFAULT '',
  status INTEGER NOT NULL DEFAULT 1,
  last_login_at INTEGER NOT NULL DEFAULT 0,
  session_gen INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS {{prefix}}projects (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  slug TEXT NOT NULL UNIQUE,
  alias TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  icon TEXT NOT NULL DEFAULT '',
  cover TEXT NOT NULL DEFAULT '',
  website TEXT NOT NULL DEFAULT '',
  demo TEXT NOT NULL DEFAULT '',
  badge TEXT NOT NULL DEFAULT '',
  badge_color TEXT NOT NULL DEFAULT '',
  badge_position TEXT NOT NULL DEFAULT 'top-left',
  announcement TEXT NOT NULL DEFAULT '',
  announcement_enabled INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  visible INTEGER NOT NULL DEFAULT 1,
  entry_count INTEGER NOT NULL DEFAULT 0,
  -- YYYYMMDD of the latest update entry, not Unix seconds
  last_entry_at INTEGER NOT NULL DEFAULT 0,
  index_status TEXT NOT NULL DEFAULT 'idle',
  last_indexed_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_{{prefix}}projects_visible ON {{prefix}}projects(visible, sort_order);

CREATE TABLE IF NOT EXISTS {{prefix}}entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL,
  rel_path TEXT NOT NULL,
  url_path TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  tags TEXT NOT NULL DEFAULT '',
  categories TEXT NOT NULL DEFAULT '',
  entry_type TEXT NOT NULL DEFAULT 'update',
  entry_date INTEGER NOT NULL DEFAULT 0,
  content_text TEXT NOT NULL DEFAULT '',
  content_hash TEXT NOT NULL DEFAULT '',
  file_mtime INTEGER NOT NULL DEFAULT 0,
  file_size INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 1,
  like_count INTEGER NOT NULL DEFAULT 0,
  useful_count INTEGER NOT NULL DEFAULT 0,
  comment_count INTEGER NOT NULL DEFAULT 0,
  badge TEXT NOT NULL DEFAULT '',
  badge_color TEXT NOT NULL DEFAULT '',
  prev_entry_id INTEGER NOT NULL DEFAULT -1,
  next_entry_id INTEGER NOT NULL DEFAULT -1,
  created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE (project_id, rel_path)
);

CREATE INDEX IF NOT EXISTS idx_{{prefix}}entries_project_date ON {{prefix}}entries(project_id, status, entry_date);
CREATE INDEX IF NOT EXISTS idx_{{prefix}}entries_date ON {{prefix}}entries(status, entry_date);
CREATE INDEX IF NOT EXISTS idx_{{prefix}}entries_url ON {{prefix}}entries(url_path);
-- Covers the search's walk over active updates newest first and its count.
CREATE INDEX IF NOT EXISTS idx_{{prefix}}entries_type_date ON {{prefix}}entries(status, entry_type, entry_date, project_id);
-- Covers a project page's updates newest first and its calendar's days.
CREATE INDEX IF NOT EXISTS idx_{{prefix}}entries_project_type_date ON {{prefix}}entries(project_id, status, entry_type, entry_date);

-- Full-text index of the active entries. Each row's rowid is the entry id.
CREATE VIRTUAL TABLE IF NOT EXISTS {{prefix}}entries_fts USING fts5(
  entry_id UNINDEXED,
  title,
  summary,
  content_text,
  tags
);

CREATE TABLE IF NOT EXISTS {{prefix}}comments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entry_id INTEGER NOT NULL,
  nickname TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  ip_hash TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_{{prefix}}comments_entry ON {{prefix}}comments(entry_id, status);
CREATE INDEX IF NOT EXISTS idx_{{prefix}}comments_status ON {{prefix}}comments(status, created_at);

CREATE TABLE IF NOT EXISTS {{prefix}}reactions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entry_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  visitor_key TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE (entry_id, kind, visitor_key)
);

CREATE TABLE IF NOT EXISTS {{prefix}}index_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_slug TEXT NOT NULL DEFAULT '',
  scope TEXT NOT NULL DEFAULT 'single',
  status TEXT NOT NULL DEFAULT 'running',
  added INTEGER NOT NULL DEFAULT 0,
  updated INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  errors INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL DEFAULT 0,
  finished_at INTEGER NOT NULL DEFAULT 0,
  message TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS idx_{{prefix}}index_jobs_started ON {{prefix}}index_jobs(started_at);
