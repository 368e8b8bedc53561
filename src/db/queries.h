#pragma once

// The query object of the control database: the statements of each table
// (db/<table>_queries.h) as one member per table, all over one handle. Code
// that needs only a table or two takes those members instead. The
// conventions every statement follows are in db/query_handle.h.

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

struct Queries {
  // A query object on a pool or a transaction; the handle must outlive it. The
  // cipher seals and opens the secret-bearing values; without one, sealing
  // fails and only unmarked values can be read.
  explicit Queries(DBTX& db, std::shared_ptr<const SecretCipher> cipher = nullptr)
      : Queries(QueryHandle(db, std::move(cipher))) {}
  explicit Queries(const QueryHandle& h)
      : handle(h),
        audit(h),
        auth(h),
        backups(h),
        broker(h),
        settings(h),
        deployments(h),
        drills(h),
        mail(h),
        metrics(h),
        nodes(h),
        openai(h),
        releases(h),
        routes(h),
        services(h),
        snapshots(h),
        storage(h),
        tenants(h),
        workloads(h) {}

  // The same query object on another handle, typically a transaction begun
  // on the pool; it serves only until that transaction ends.
  Queries WithTx(DBTX& tx) const { return Queries(handle.WithTx(tx)); }

  QueryHandle handle;
  AuditQueries audit;
  AuthQueries auth;
  BackupQueries backups;
  BrokerQueries broker;
  ControlSettingQueries settings;
  DeploymentQueries deployments;
  DrillQueries drills;
  MailQueries mail;
  MetricsQueries metrics;
  NodeQueries nodes;
  OpenAIQueries openai;
  ReleaseQueries releases;
  RouteQueries routes;
  ServiceQueries services;
  SnapshotQueries snapshots;
  StorageQueries storage;
  TenantQueries tenants;
  WorkloadQueries workloads;
};

// A query object on the given pool or transaction (see Queries).
inline Queries New(DBTX& db, std::shared_ptr<const SecretCipher> cipher = nullptr) {
  return Queries(db, std::move(cipher));
}

}  // namespace steerd::db
