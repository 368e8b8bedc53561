-- An operator's one-shot request to throw a tenant's data away and seed it
-- again.

-- +up
ALTER TABLE tenant ADD COLUMN reseed_requested_at BIGINT;

-- +down
ALTER TABLE tenant DROP COLUMN reseed_requested_at;
