-- The state mask test of the unique job index, in fewer steps. The server
-- copies and compiles an index's condition for every statement that writes
-- the table, and the condition of job_unique_idx inlines this function: its
-- eight-way CASE took a fifth of the time the server spends executing a
-- unique insert. The new body answers the same for every state and mask (the
-- bit of a state is still 7 minus its place in the enum), so the index stays
-- valid as it is.
--
-- Each session keeps the index's condition as it was inlined when the index
-- was first opened, while its new plans inline the new body; a conflict
-- clause whose condition does not match the index's is refused. Setting and
-- resetting a storage parameter of the index changes nothing stored, but
-- makes every session read the index afresh.

-- +up
-- +begin
CREATE OR REPLACE FUNCTION job_state_in_bitmask(bitmask BIT(8), state job_state)
RETURNS BOOLEAN
LANGUAGE SQL
IMMUTABLE
AS $$
    SELECT get_bit(bitmask, 8 - array_position(
        '{available,cancelled,completed,discarded,pending,retryable,running,scheduled}'::job_state[],
        state)) = 1;
$$;
-- +end
ALTER INDEX job_unique_idx SET (fillfactor = 90);
ALTER INDEX job_unique_idx RESET (fillfactor);

-- +down
-- +begin
CREATE OR REPLACE FUNCTION job_state_in_bitmask(bitmask BIT(8), state job_state)
RETURNS BOOLEAN
LANGUAGE SQL
IMMUTABLE
AS $$
    SELECT CASE state
        WHEN 'available' THEN get_bit(bitmask, 7)
        WHEN 'cancelled' THEN get_bit(bitmask, 6)
        WHEN 'completed' THEN get_bit(bitmask, 5)
        WHEN 'discarded' THEN get_bit(bitmask, 4)
        WHEN 'pending' THEN get_bit(bitmask, 3)
        WHEN 'retryable' THEN get_bit(bitmask, 2)
        WHEN 'running' THEN get_bit(bitmask, 1)
        WHEN 'scheduled' THEN get_bit(bitmask, 0)
        ELSE 0
    END = 1;
$$;
-- +end
ALTER INDEX job_unique_idx SET (fillfactor = 90);
ALTER INDEX job_unique_idx RESET (fillfactor);
