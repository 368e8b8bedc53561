-- Preview retirement: when a preview was first seen without tag and branch,
-- and the barrier between derouting and dropping its database.

-- +up
ALTER TABLE tenant ADD COLUMN preview_absent_since BIGINT;
ALTER TABLE tenant ADD COLUMN preview_derouted_at BIGINT;

-- +down
ALTER TABLE tenant DROP COLUMN preview_derouted_at;
ALTER TABLE tenant DROP COLUMN preview_absent_since;
