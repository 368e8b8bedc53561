-- The version a tenant instance last reported, and when.

-- +up
ALTER TABLE tenant ADD COLUMN reported_version TEXT;
ALTER TABLE tenant ADD COLUMN reported_at BIGINT;
