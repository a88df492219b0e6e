#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "db/Connection.h"
#include "db/CopyRows.h"
#include "db/Import.h"
#include "db/Params.h"

namespace korvanta {

// The write pattern of every operation that answers with a result text:
//
//   open a connection, BEGIN      outside the guard: a failure here reaches the pipeline (status 500)
//   load the upload, if any       outside the guard, before or after BEGIN as the operation says
//   the operation's statements    inside the guard: any error rolls back and gives the failure text
//   COMMIT                        inside the guard too
//
// An upload an operation loads inside its guard (the items and plots of a posting) is loaded by its work
// with OpenUpload, so that a failure there gives the failure text like any other.

// Where an upload is loaded, outside the guard either way: a text that is not JSON, or JSON that holds no
// rows, is then answered by the pipeline and not by the failure text.
enum class LoadUpload { kBeforeBegin, kAfterBegin };

// What an empty upload text (an absent or empty body member) gives.
enum class EmptyUpload {
  kNoRows,       // a row set without rows, handed to the work (whose first read of a value then fails)
  kFailureText,  // the failure text at once, no statement run
  kError,        // an error for the pipeline, like a text that holds no rows
};

struct Upload {
  UploadText& text;  // decoded in place by the import
  LoadUpload load;
  EmptyUpload empty = EmptyUpload::kNoRows;
};

// Runs `work` inside the error guard of a started transaction and commits; returns what `work` returned.
// Any error inside rolls back, is reported to the connection definition's reporter and gives
// `failure_text`: the error itself reaches neither the client nor the console.
std::string Guarded(Transaction& transaction, std::string_view failure_text,
                    const std::function<std::string()>& work);

// The write pattern without an upload: work(connection) inside the guard.
std::string GuardedWrite(std::string_view failure_text, const std::function<std::string(Connection&)>& work);

// The write pattern with an upload loaded outside the guard: work(connection, rows) inside it.
std::string GuardedWrite(std::string_view failure_text, const Upload& upload,
                         const std::function<std::string(Connection&, const LoadedRows&)>& work);

// The write pattern of a batch: every row is bound into the data of the statement outside the guard, so a
// value that does not convert reaches the pipeline before anything has run; work(connection, data) runs
// the statement inside the guard.
std::string GuardedWrite(std::string_view failure_text, const Upload& upload,
                         const std::function<CopyRows(const LoadedRows&)>& bind,
                         const std::function<std::string(Connection&, const CopyRows&)>& work);

}  // namespace korvanta
