-- Restore drills started by an operator, told apart from scheduled ones.

-- +up
ALTER TABLE restore_drill ADD COLUMN kind TEXT NOT NULL DEFAULT 'scheduled'
    CHECK (kind IN ('scheduled', 'manual'));

-- +down
ALTER TABLE restore_drill DROP COLUMN kind;
