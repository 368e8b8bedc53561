-- Job inserts check only what the queue's guarantees rest on. The attempt
-- count, the attempt limit and the error list are written by the queue's own
-- statements alone, and an insert refuses an empty or over-long kind or
-- queue name with a clear error before anything is stored, so their checks
-- only made every insert dearer. Still checked: a unique key comes with its
-- state mask (uniqueness), and exactly the finished states carry a
-- finalisation time (pruning).
--
-- Every index of the job table stays, each needed by a query of the queue:
--   job_pkey           a job by id: completion, failure, heartbeats
--   job_fetch_idx      fetching: available jobs of a queue in scheduled order
--   job_schedule_idx   scheduling: scheduled and retryable jobs that are due
--   job_running_idx    the newest running job of a kind; rescuing running jobs
--   job_finalized_idx  pruning finished jobs by age
--   job_unique_idx     unique inserts
-- An insert enters the id index, the fetch or the schedule index, and for a
-- unique job the unique index; the others only test their condition.

-- +up
ALTER TABLE job
    DROP CONSTRAINT job_kind_check,
    DROP CONSTRAINT job_queue_check,
    DROP CONSTRAINT job_attempt_check,
    DROP CONSTRAINT job_max_attempts_check,
    DROP CONSTRAINT job_errors_check;

-- +down
ALTER TABLE job
    ADD CONSTRAINT job_kind_check CHECK (char_length(kind) > 0 AND char_length(kind) < 128),
    ADD CONSTRAINT job_queue_check CHECK (char_length(queue) > 0 AND char_length(queue) < 128),
    ADD CONSTRAINT job_attempt_check CHECK (attempt >= 0),
    ADD CONSTRAINT job_max_attempts_check CHECK (max_attempts > 0),
    ADD CONSTRAINT job_errors_check CHECK (jsonb_typeof(errors) = 'array');
