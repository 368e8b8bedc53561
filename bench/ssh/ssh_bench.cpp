// The SSH client against loopback sshd nodes (run as root: the nodes live in
// mount namespaces of their own): a direct and a jumped dial with handshake,
// one short command on an open connection, and the upload of a 50 MB tree.

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <filesystem>
#include <fstream>

#include "ssh/file_tree.h"
#include "ssh/service.h"
#include "support/fleet/ssh_fleet.h"

namespace steerd::ssh {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Fixture {
  std::unique_ptr<testing::SshFleet> fleet;
  std::unique_ptr<Service> service;
  std::string tree_dir;
};
// Null until Setup has a fleet and a key. The benchmarks use it unchecked, so they may run only
// after Setup has succeeded.
Fixture* fixture = nullptr;

Status Setup() {
  // Two nodes: 0 is the target of every benchmark, 1 the jump host.
  auto fleet = testing::SshFleet::Start(2);
  if (!fleet) return Fail(fleet.error());
  auto signer = LoadSigner((*fleet)->KeyPath());
  if (!signer) return Fail(signer.error());
  // Allocated after the steps that can fail, so an early return leaves nothing behind.
  fixture = new Fixture;
  fixture->fleet = std::move(*fleet);
  fixture->service = std::make_unique<Service>(*signer, 15s);
  // 50 MB in 50 files of 1 MB across five directories, of bytes that do not
  // compress to nothing.
  fixture->tree_dir = "/tmp/steerd-sshbench-tree";
  // Clears what an interrupted run may have left, so that the tree holds exactly the 50 files
  // written below.
  fs::remove_all(fixture->tree_dir);
  std::string block(1 << 20, '\0');
  // A fixed seed gives the same bytes on every run. The state carries on from file to file, so the
  // blocks differ from each other.
  uint32_t x = 12345;
  for (int d = 0; d < 5; ++d) {
    fs::create_directories(fmt::format("{}/d{}", fixture->tree_dir, d));
    for (int f = 0; f < 10; ++f) {
      for (auto& c : block) {
        x = x * 1103515245 + 12345;
        // The high byte is taken because the low bits of such a generator repeat after short
        // periods. The first step gives x = 3554416254 and so the byte 211.
        c = static_cast<char>(x >> 24);
      }
      std::ofstream(fmt::format("{}/d{}/f{}", fixture->tree_dir, d, f), std::ios::binary) << block;
    }
  }
  return {};
}

// Builds a new target on each call: node 0, reached through node 1.
ssh::Target Jumped() {
  ssh::Target t = fixture->fleet->Target(0);
  t.Jump = std::make_shared<ssh::Target>(fixture->fleet->Target(1));
  return t;
}

void BM_DialDirect(benchmark::State& state) {
  for (auto _ : state) {
    // Every iteration opens a connection of its own, and closing it is part of the measured time.
    auto client = fixture->service->DialClient(Context::Background(), fixture->fleet->Target(0));
    if (!client) {
      state.SkipWithError(client.error().Message().c_str());
      break;
    }
    (void)(*client)->Close();
  }
}
BENCHMARK(BM_DialDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DialJumped(benchmark::State& state) {
  for (auto _ : state) {
    auto client = fixture->service->DialClient(Context::Background(), Jumped());
    if (!client) {
      state.SkipWithError(client.error().Message().c_str());
      break;
    }
    (void)(*client)->Close();
  }
}
BENCHMARK(BM_DialJumped)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunTrue(benchmark::State& state) {
  // Dialled before the loop, so the handshake stays out of the measured time.
  auto client = fixture->service->DialClient(Context::Background(), fixture->fleet->Target(0));
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto out = (*client)->Run(Context::Background(), "true");
    if (!out.status) {
      state.SkipWithError(out.status.error().Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 0: direct, 1: through the jump host.
void BM_Upload50MB(benchmark::State& state) {
  auto client = fixture->service->DialClient(Context::Background(),
                                             state.range(0) ? Jumped() : fixture->fleet->Target(0));
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  ssh::DirTree tree(fixture->tree_dir);
  for (auto _ : state) {
    // Every iteration uploads to the same remote path over the one connection.
    auto st = (*client)->UploadFS(Context::Background(), tree, "/srv/upload");
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
  // One iteration counts as 50 * 1048576 = 52428800 bytes, which must match the tree that Setup
  // writes.
  state.SetBytesProcessed(state.iterations() * 50 * (1 << 20));
}
BENCHMARK(BM_Upload50MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace steerd::ssh

int main(int argc, char** argv) {
  // Flags are parsed first, so a call for help ends before any node is started.
  benchmark::Initialize(&argc, argv);
  if (auto st = steerd::ssh::Setup(); !st) {
    fmt::print(stderr, "ssh_bench: {}\n", st.error().Message());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  // The tree goes before the fixture, which owns the path.
  std::filesystem::remove_all(steerd::ssh::fixture->tree_dir);
  delete steerd::ssh::fixture;
  return 0;
}
