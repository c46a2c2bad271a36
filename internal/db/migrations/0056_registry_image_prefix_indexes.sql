-- An application's deletion keeps every registry repository that another
-- application still names, through its image, its history or its
-- deployments. That check reads the images under the registry host's
-- prefix: a byte-order range, which only indexes in the "C" collation serve.
CREATE INDEX IF NOT EXISTS apps_image_bytes_idx ON apps ((image COLLATE "C"));
CREATE INDEX IF NOT EXISTS app_images_image_bytes_idx ON app_images ((image COLLATE "C"));
CREATE INDEX IF NOT EXISTS deployments_image_bytes_idx ON deployments ((image COLLATE "C"));
