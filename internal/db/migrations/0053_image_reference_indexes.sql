-- An image evicted from one application's history keeps its registry tag
-- while any other application, its history or its deployments still name it;
-- that check looks each image text up in all three tables.
CREATE INDEX IF NOT EXISTS app_images_image_idx ON app_images (image);
CREATE INDEX IF NOT EXISTS apps_image_idx ON apps (image);
CREATE INDEX IF NOT EXISTS deployments_image_idx ON deployments (image);
