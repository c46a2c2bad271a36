CREATE TABLE IF NOT EXISTS app_images (
    id         UUID PRIMARY KEY,
    app_id     UUID NOT NULL REFERENCES apps(id) ON DELETE CASCADE,
    image      TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (app_id, image)
);

CREATE INDEX IF NOT EXISTS app_images_app_idx ON app_images (app_id, created_at DESC);
