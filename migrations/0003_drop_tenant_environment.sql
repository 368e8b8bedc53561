-- Tenants no longer carry an environment label.

-- +up
ALTER TABLE tenant DROP COLUMN environment;

-- +down
ALTER TABLE tenant ADD COLUMN environment TEXT NOT NULL DEFAULT 'prod';
