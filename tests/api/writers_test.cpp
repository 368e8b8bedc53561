// The success writers as the dispatch calls them.

#include "api/writers.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace steerd::api {
namespace {

// Keeps each piece the writer hands over, as the connection would send it.
class PieceWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view bytes) override {
    WriteHeader(200);
    largest_ = std::max(largest_, bytes.size());
    body_.append(bytes);
    return {};
  }
  Status WriteOwned(std::string bytes) override { return Write(bytes); }
  Status Flush() override { return {}; }
  bool HeaderWritten() const override { return status_ != 0; }
  int StatusCode() const override { return status_; }
  void Abort() override {}
  void CloseAfterResponse() override {}

  http::Headers headers_;
  int status_ = 0;
  std::string body_;
  size_t largest_ = 0;
};

TEST(WritersTest, ConsoleAnswerLeavesInPiecesAndReadsAsTheWholeRecord) {
  RunTenantSql200JSONResponse answer;
  answer.columns = {"id", "v"};
  answer.database = "vyr_t_acme";
  answer.read_only = true;
  for (int i = 0; i < 3000; ++i) {
    answer.rows.push_back({std::to_string(i), i % 7 == 0 ? OptText() : std::string(4096, 'x')});
  }
  answer.rows.push_back({"\"<quoted>\"", "line\nbreak"});
  answer.row_count = static_cast<int64_t>(answer.rows.size());
  answer.truncated = true;

  PieceWriter w;
  ASSERT_TRUE(VisitResponse(w, answer));
  EXPECT_EQ(w.status_, 200);
  EXPECT_EQ(w.headers_.Get("Content-Type"), "application/json");
  auto whole = EncodeRecord(static_cast<const TenantSqlResult&>(answer));
  ASSERT_TRUE(whole);
  EXPECT_EQ(w.body_, *whole + "\n");
  // About 11 MB of answer, never handed over in more than a piece's worth.
  EXPECT_GT(w.body_.size(), size_t{10} << 20);
  EXPECT_LE(w.largest_, size_t{128} << 10);
}

}  // namespace
}  // namespace steerd::api
