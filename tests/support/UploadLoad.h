#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/PgCluster.h"

namespace korvanta::test {

// Clients that drive a running server with every read route and with uploads of occurrences, occurrence
// batches, photos and field applications, remember how each upload was answered, and the check of those
// answers against the rows the uploads left. Each upload carries a marker of its own (in obs, descricao or
// anotacao), so its rows can be found again.
//
//   UploadLoad load({.port = server.Port(), .clients = 64, .run = "soak"});
//   load.Start();
//   std::this_thread::sleep_for(60s);
//   load.Stop();
//   UploadCheck check = CheckUploads(PgCluster::Shared(), load.Uploads());

enum class UploadKind { kOcorrencia, kLoteOcorrencias, kImagem, kLancamento };

// How a request was answered.
enum class Answer {
  kSuccess,      // 200 with the route's success text, or a read's array or default page
  kFailureText,  // 200 with the route's failure text ("ERRO")
  kFailurePage,  // 500 with the failure page
  kRefused,      // 500 "Maximum number of concurrent connections exceeded..."
  kUnanswered,   // connection refused, closed or reset before a whole answer, or no answer in time
  kUndefined,    // anything no route defines
};

const char* AnswerName(Answer answer);

struct UploadRecord {
  UploadKind kind;
  std::string marker;
  int device_number = 0;  // kImagem: the device number (idref) of the occurrence the photo names
  Answer answer = Answer::kUnanswered;
};

struct UploadLoadOptions {
  int port = 0;
  int clients = 64;
  // Prefix of every marker; one per run, so that runs against the same database do not mix. Letters,
  // digits and '-' only (markers are searched with LIKE).
  std::string run = "load";
  bool reads = true;    // mix in every read route
  bool uploads = true;  // mix in every kind of upload
  // Rows per occurrence batch, items and plots per field application; bytes of each photo.
  int batch_rows = 5;
  int items = 3;
  int plots = 2;
  int photo_bytes = 6000;
  // Wait after a refusal (the 33rd connection), a failure page or no answer, as the app does before it
  // tries again.
  std::chrono::milliseconds refused_pause{100};
  std::chrono::milliseconds request_timeout{60000};
};

class UploadLoad {
 public:
  explicit UploadLoad(UploadLoadOptions options);
  UploadLoad(const UploadLoad&) = delete;
  UploadLoad& operator=(const UploadLoad&) = delete;
  ~UploadLoad();

  void Start();
  // Lets every client finish the request it is in, then joins them.
  void Stop();

  // Only after Stop().
  const std::vector<UploadRecord>& Uploads() const { return uploads_; }
  // Answers counted by request kind ("GET /v1/fazenda", "upload ocorrencia", ...) and answer.
  const std::map<std::string, std::map<Answer, long>>& Counts() const { return counts_; }
  long Requests() const;
  long Count(Answer answer) const;
  // The first few answers no route defines, for failure messages.
  const std::vector<std::string>& UndefinedSamples() const { return undefined_; }

  // Changes the port the clients talk to (a server restarted elsewhere).
  void SetPort(int port) { port_ = port; }

 private:
  void Client(int index);
  void Record(const std::string& what, Answer answer, const std::string& raw);

  UploadLoadOptions options_;
  std::atomic<int> port_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<UploadRecord> uploads_;
  std::map<std::string, std::map<Answer, long>> counts_;
  std::vector<std::string> undefined_;
};

// What the uploads left, compared with how they were answered.
struct UploadCheck {
  long uploads = 0;
  long stored = 0;      // answered with success and stored whole exactly once
  long not_stored = 0;  // answered otherwise (or not at all) and left nothing
  // Answered with a failure or not at all, yet stored whole exactly once: the database committed, but the
  // answer did not reach the client (a commit in doubt). Never partial.
  long in_doubt = 0;
  std::vector<std::string> problems;  // every upload stored partly, twice, or lost although answered success
};

// Checks every upload of `uploads` against the rows in `db`, and that no posting of the run lacks its items
// or plots and no photo of the run is stored without its occurrence's device number being used up.
UploadCheck CheckUploads(PgCluster& db, const std::vector<UploadRecord>& uploads,
                         const UploadLoadOptions& options);

// Counts of answers of a finished load and what the check found, on one line.
std::string Summary(const UploadLoad& load, const UploadCheck& check);

// Prints `text` and, when KORVANTA_RELIABILITY_REPORT names a file, appends "name: text" to it (the
// reliability scripts collect the figures of a run this way).
void ReportResult(const std::string& name, const std::string& text);

}  // namespace korvanta::test
