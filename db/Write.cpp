#include "db/Write.h"

#include <exception>
#include <functional>
#include <optional>

namespace korvanta {

namespace {

// The rows of `upload`, loaded outside the guard; nothing when an empty text asks for the failure text.
std::optional<LoadedRows> Load(const Upload& upload) {
  if (upload.text.empty()) {
    switch (upload.empty) {
      case EmptyUpload::kNoRows:
        return LoadedRows();
      case EmptyUpload::kFailureText:
        return std::nullopt;
      case EmptyUpload::kError:
        LoadedRows().RequireColumns();  // throws: there are no rows to walk
        break;
    }
  }
  return OpenUpload(upload.text);
}

// Opens the connection and starts the transaction, loading the upload at its place and then handing its
// rows to `bind` (when given); nothing when the operation answers its failure text at once. For an upload
// read after BEGIN, a new connection opens while the upload is read and bound (its backend start and login
// take about as long as reading a large upload), and what fails first stays what it was: an upload that
// cannot be read or bound is told only once the transaction has begun, so a connection that does not open
// is told before it. An upload read before BEGIN (a photo) is read before the connection is asked for, on
// this thread alone: no second thread holds a connection for it while it is read.
std::optional<LoadedRows> BeginWithUpload(Connection& connection, std::optional<Transaction>& transaction,
                                          const Upload& upload,
                                          const std::function<void(const LoadedRows&)>& bind = nullptr) {
  std::optional<LoadedRows> rows;
  if (upload.load == LoadUpload::kBeforeBegin) {
    rows = Load(upload);
    transaction.emplace(connection);
    if (rows && bind) bind(*rows);
    return rows;
  }
  if (!upload.text.empty()) connection.OpenAhead();
  std::exception_ptr unread;
  try {
    rows = Load(upload);
    if (rows && bind) bind(*rows);
  } catch (...) {
    unread = std::current_exception();
  }
  transaction.emplace(connection);
  if (unread) std::rethrow_exception(unread);
  return rows;
}

}  // namespace

std::string Guarded(Transaction& transaction, std::string_view failure_text,
                    const std::function<std::string()>& work) {
  try {
    std::string result = work();
    transaction.Commit();
    return result;
  } catch (const MemoryBudgetExceeded&) {
    // Not the operation's failure: the request is answered like one beyond the places, and the app tries
    // again.
    transaction.Rollback();
    throw;
  } catch (const std::exception& error) {
    transaction.Rollback();
    if (const DatabaseReporter* reporter = transaction.Reporter())
      reporter->GuardFailure(error, failure_text);
    return std::string(failure_text);
  }
}

std::string GuardedWrite(std::string_view failure_text, const std::function<std::string(Connection&)>& work) {
  Connection connection;
  Transaction transaction(connection);
  return Guarded(transaction, failure_text, [&] { return work(connection); });
}

std::string GuardedWrite(std::string_view failure_text, const Upload& upload,
                         const std::function<std::string(Connection&, const LoadedRows&)>& work) {
  Connection connection;
  std::optional<Transaction> transaction;
  const std::optional<LoadedRows> rows = BeginWithUpload(connection, transaction, upload);
  if (!rows) return std::string(failure_text);
  return Guarded(*transaction, failure_text, [&] { return work(connection, *rows); });
}

std::string GuardedWrite(std::string_view failure_text, const Upload& upload,
                         const std::function<CopyRows(const LoadedRows&)>& bind,
                         const std::function<std::string(Connection&, const CopyRows&)>& work) {
  Connection connection;
  std::optional<Transaction> transaction;
  std::optional<CopyRows> data;
  const std::optional<LoadedRows> rows = BeginWithUpload(
      connection, transaction, upload, [&](const LoadedRows& loaded) { data.emplace(bind(loaded)); });
  if (!rows) return std::string(failure_text);
  return Guarded(*transaction, failure_text, [&] { return work(connection, *data); });
}

}  // namespace korvanta
