#pragma once

// The query object of the control database: one method per named statement,
// gathered from the statement classes of each table (db/<table>_queries.h),
// which code that needs only one table may take instead. The conventions
// every statement follows are in db/query_handle.h.

#include <memory>

#include "db/audit_queries.h"
#include "db/auth_queries.h"
#include "db/backup_queries.h"
#include "db/broker_queries.h"
#include "db/control_setting_queries.h"
#include "db/deployment_queries.h"
#include "db/drill_queries.h"
#include "db/mail_queries.h"
#include "db/metrics_queries.h"
#include "db/node_queries.h"
#include "db/openai_queries.h"
#include "db/query_handle.h"
#include "db/release_queries.h"
#include "db/route_queries.h"
#include "db/service_queries.h"
#include "db/snapshot_queries.h"
#include "db/storage_queries.h"
#include "db/tenant_queries.h"
#include "db/workload_queries.h"

namespace steerd::db {

class Queries final : public AuditQueries,
                      public AuthQueries,
                      public BackupQueries,
                      public BrokerQueries,
                      public ControlSettingQueries,
                      public DeploymentQueries,
                      public DrillQueries,
                      public MailQueries,
                      public MetricsQueries,
                      public NodeQueries,
                      public OpenAIQueries,
                      public ReleaseQueries,
                      public RouteQueries,
                      public ServiceQueries,
                      public SnapshotQueries,
                      public StorageQueries,
                      public TenantQueries,
                      public WorkloadQueries {
 public:
  // A query object on a pool or a transaction; the handle must outlive it. The
  // cipher seals and opens the secret-bearing values; without one, sealing
  // fails and only unmarked values can be read.
  explicit Queries(DBTX& db, std::shared_ptr<const SecretCipher> cipher = nullptr)
      : QueryHandle(db, std::move(cipher)) {}

  // The same query object on another handle, typically a transaction begun
  // on the pool; it serves only until that transaction ends.
  Queries WithTx(DBTX& tx) const { return Queries(tx, cipher_); }
};

// A query object on the given pool or transaction (see Queries).
inline Queries New(DBTX& db, std::shared_ptr<const SecretCipher> cipher = nullptr) {
  return Queries(db, std::move(cipher));
}

}  // namespace steerd::db
