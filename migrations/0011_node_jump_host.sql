-- A node may be reached through one jump node. Deleting the jump node leaves
-- its users without one rather than deleting them.

-- +up
ALTER TABLE node ADD COLUMN jump_node_id UUID REFERENCES node (id) ON DELETE SET NULL;
ALTER TABLE node ADD CONSTRAINT node_jump_not_self CHECK (jump_node_id IS NULL OR jump_node_id <> id);

-- +down
ALTER TABLE node DROP CONSTRAINT node_jump_not_self;
ALTER TABLE node DROP COLUMN jump_node_id;
