-- The job queue's own tables. Unlike the control tables they follow the
-- queue's conventions: serial ids, JSONB, timestamps with time zone and
-- database-supplied defaults.
--
-- job: one row per job.
--   id            bigserial; also the job's handle for callers.
--   state         job_state. A job is inserted "available" (run now),
--                 "scheduled" (scheduled_at in the future) or "pending" (held
--                 back); a worker moves it to "running"; it ends "completed",
--                 "cancelled" or "discarded" (out of attempts), or goes to
--                 "retryable" with a new scheduled_at when attempts remain.
--   kind, queue   what runs it and on which named queue of workers.
--   args          the job's JSON arguments.
--   attempt, max_attempts
--                 attempts made so far and the most allowed.
--   created_at    when the job was inserted.
--   scheduled_at  when it may run next; fetching takes available jobs whose
--                 scheduled_at has come, oldest first, with
--                 SELECT ... WHERE state = 'available' AND queue = $1
--                   AND scheduled_at <= now() ORDER BY scheduled_at, id
--                   LIMIT $2 FOR UPDATE SKIP LOCKED
--                 so concurrent workers never take the same job.
--   attempted_at  when the first attempt began; null while never run.
--   finalized_at  when it reached completed, cancelled or discarded; set
--                 exactly in those states (checked).
--   attempted_by  the id of the process running the current attempt.
--   heartbeat_at  when that process last showed it is alive (set when the
--                 attempt starts and refreshed while it runs); a running job
--                 whose heartbeat is older than the rescue threshold was left
--                 by a dead process and is made retryable or discarded.
--   errors        JSON array of one object per failed attempt, each with at
--                 least "error" (the message) and usually "attempt" and "at".
--   unique_key    when set, a job equal to another by kind and unique_key is
--                 refused while the other's state is in its unique_states.
--   unique_states the states, as an 8-bit mask, in which unique_key is unique;
--                 see job_state_in_bitmask below for the bit of each state.
--                 A unique insert that reports a duplicate instead of failing:
--                 INSERT ... ON CONFLICT (kind, unique_key) WHERE unique_key
--                   IS NOT NULL AND job_state_in_bitmask(unique_states, state)
--                   DO NOTHING RETURNING id
--                 (no row back: look the holder up by kind and unique_key).
--
-- job_leader: the one process currently elected to run the queue's upkeep
-- (scheduling, periodic jobs, rescuing, pruning); unlogged because losing it
-- in a crash only causes a new election.
--
-- job_queue: named queues known to the runtime, with an optional pause.

-- +up
CREATE TYPE job_state AS ENUM (
    'available',
    'cancelled',
    'completed',
    'discarded',
    'pending',
    'retryable',
    'running',
    'scheduled'
);

CREATE TABLE job (
    id BIGSERIAL PRIMARY KEY,
    state job_state NOT NULL DEFAULT 'available',
    kind TEXT NOT NULL CHECK (char_length(kind) > 0 AND char_length(kind) < 128),
    queue TEXT NOT NULL DEFAULT 'default' CHECK (char_length(queue) > 0 AND char_length(queue) < 128),
    args JSONB NOT NULL DEFAULT '{}',
    attempt INT NOT NULL DEFAULT 0 CHECK (attempt >= 0),
    max_attempts INT NOT NULL CHECK (max_attempts > 0),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    scheduled_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    attempted_at TIMESTAMPTZ,
    finalized_at TIMESTAMPTZ,
    attempted_by TEXT,
    heartbeat_at TIMESTAMPTZ,
    errors JSONB NOT NULL DEFAULT '[]' CHECK (jsonb_typeof(errors) = 'array'),
    unique_key BYTEA,
    unique_states BIT(8),
    CONSTRAINT job_finalized_at_check CHECK (
        (state IN ('cancelled', 'completed', 'discarded')) = (finalized_at IS NOT NULL)),
    CONSTRAINT job_unique_states_check CHECK ((unique_key IS NULL) = (unique_states IS NULL))
);

-- Fetching: available jobs of one queue in scheduled order.
CREATE INDEX job_fetch_idx ON job (queue, scheduled_at, id) WHERE state = 'available';
-- Scheduling: scheduled and retryable jobs whose time has come.
CREATE INDEX job_schedule_idx ON job (scheduled_at) WHERE state IN ('scheduled', 'retryable');
-- Running jobs by kind (the newest running job of a kind) and for rescue.
CREATE INDEX job_running_idx ON job (kind, id) WHERE state = 'running';
-- Pruning finished jobs by age.
CREATE INDEX job_finalized_idx ON job (finalized_at) WHERE finalized_at IS NOT NULL;

-- Whether state is set in an 8-bit mask: available is bit 7, cancelled 6,
-- completed 5, discarded 4, pending 3, retryable 2, running 1 and scheduled
-- bit 0, bits numbered as get_bit numbers them (bit 0 leftmost).
-- +begin
CREATE FUNCTION job_state_in_bitmask(bitmask BIT(8), state job_state)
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

-- A unique key is unique among the jobs of its kind whose state is in the
-- job's own mask.
CREATE UNIQUE INDEX job_unique_idx ON job (kind, unique_key)
    WHERE unique_key IS NOT NULL AND job_state_in_bitmask(unique_states, state);

CREATE UNLOGGED TABLE job_leader (
    name TEXT PRIMARY KEY DEFAULT 'default' CHECK (name = 'default'),
    leader_id TEXT NOT NULL CHECK (char_length(leader_id) > 0 AND char_length(leader_id) < 128),
    elected_at TIMESTAMPTZ NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL
);

CREATE TABLE job_queue (
    name TEXT PRIMARY KEY CHECK (char_length(name) > 0 AND char_length(name) < 128),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    paused_at TIMESTAMPTZ
);

-- +down
DROP TABLE job_queue;
DROP TABLE job_leader;
DROP INDEX job_unique_idx;
DROP FUNCTION job_state_in_bitmask(BIT(8), job_state);
DROP TABLE job;
DROP TYPE job_state;
