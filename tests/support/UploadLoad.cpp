/*
 * Runs a random mix of reads and uploads against a server from several threads, then compares how
 * the uploads were answered with the rows they left in the database. Each client thread builds a
 * marked request, sends it on its own connection, sorts the reply into an Answer and books it in
 * containers shared under one mutex. The totals are later read without that mutex, so counting,
 * checking and summing up belong after Stop. The check finds rows by marker and needs the same run
 * name and row counts that the load was given.
 */
#include "support/UploadLoad.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>

#include "common/Json.h"
#include "support/Credentials.h"
#include "support/HttpClient.h"

namespace korvanta::test {

namespace {

// Compared with the whole body, so both spaces after the full stop matter.
constexpr std::string_view kTooMany =
    "Maximum number of concurrent connections exceeded.  Please try again later";
constexpr std::string_view kFailurePageTitle = "Error 500: Internal Server Error";
constexpr std::string_view kDefaultPage = "<HTML><BODY><B>200 OK</B></BODY></HTML>";
// The batch route is checked against bare SUCESSO and ERRO instead, which is why UploadAnswer
// takes its two texts as arguments.
constexpr std::string_view kSucesso = "{\"mensagem\":\"SUCESSO\"}";
constexpr std::string_view kErro = "{\"mensagem\":\"ERRO\"}";

// Device numbers of registered occurrences, unique in this process so that a photo of one run never finds
// an occurrence of another.
std::atomic<int> next_device_number{1'000'000};

// The GET routes with a path that names sample rows, and the two reading POST routes.
const std::vector<std::string> kReadPaths = {
    "/v1/index",
    "/v1/acesso/usuario",
    "/v1/acesso/usuario/3",
    "/v1/fazenda",
    "/v1/centrocusto",
    "/v1/cicloproducao",
    "/v1/lote",
    "/v1/lotesciclo",
    "/v1/safra/2022",
    "/v1/mercadoria",
    "/v1/deposito",
    "/v1/estoquedeposito/1",
    "/v1/funcionario",
    "/v1/tipoocorrencia",
    "/v1/regocorrencias/2",
    "/v1/regocorrenciaimagens/2",
    "/v1/aplicacao/lancamento",
    "/v1/aplicacao/itens/1",
    "/v1/aplicacao/talhao/1",
};

struct PostRead {
  std::string path;
  std::string body;
};
// Client draws one index over both lists, kReadPaths first: with 19 paths there, 19 and 20 select
// these two entries.
const std::vector<PostRead> kPostReads = {
    {"/v1/acesso/efetuarlogin", "{\"codusu\":1,\"senha\":\"1234\"}"},
    {"/v1/acesso/validaracessousuario", "{\"codusu\":3,\"imei\":\"356938035643809\"}"},
};

// Callers add no quotation marks around the result, so they must come from here along with the
// escaping.
std::string JsonText(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// {"name":"text",...}: each upload travels as a JSON text inside a string member.
std::string Body(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string body = "{";
  for (const auto& [name, text] : members) {
    // A size above 1 means that a member already follows the opening brace.
    if (body.size() > 1) body += ',';
    // The text is escaped as a whole even when it is JSON itself: {"id":5} travels as
    // "{\"id\":5}", and the receiver has to parse twice.
    body += JsonText(name) + ":" + JsonText(text);
  }
  return body + "}";
}

// Only the id and obs vary. CheckUploads finds the row by obs and, for photos, expects the id back
// in idref. The accented letter is written as a JSON escape, which keeps the request plain ASCII.
std::string Ocorrencia(const std::string& obs, int device_number) {
  return "{\"id\":" + std::to_string(device_number) +
         ",\"idtipoco\":1,\"tipoco\":\"Praga\",\"datoco\":\"14/03/2022 09:30:00\",\"codnome\":\"T01\","
         "\"codlot\":4,\"nomlot\":\"Talh\\u00e3o Cachoeira\",\"codciclo\":1,\"obs\":" +
         JsonText(obs) +
         ",\"codusu\":3,\"imei\":\"356938035643809\",\"lat\":-21.1767,\"lng\":-47.8208,\"numcompeso\":2,"
         "\"status\":\"A\"}";
}

std::string RandomBase64(std::mt19937& rng, int bytes) {
  std::string raw(static_cast<size_t>(bytes), '\0');
  for (char& c : raw)
    c = static_cast<char>(rng() & 0xFF);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a closing NUL, hence the extra byte. 6000 bytes need 8001 here, and the resize below cuts that
  // to the 8000 reported.
  std::string encoded(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(raw.data()), bytes);
  encoded.resize(static_cast<size_t>(length));
  return encoded;
}

// The marker goes into ANOTACAO, the column by which CheckUploads looks up postings.
std::string Lancamento(const std::string& marker) {
  return "{\"NUMCOMPESO\":3,\"IMEI\":\"356938035643809\",\"TIPLAN\":1,\"DATLAN\":\"15/03/2024\","
         "\"HORLAN\":\"08:30\",\"CODCICLO\":12,\"CODFUN\":\"0042\",\"NOMFUN\":\"Jo\\u00e3o "
         "Silva\",\"CODBEM\":7,"
         "\"NOMBEM\":\"Pulverizador\",\"ANOTACAO\":" +
         JsonText(marker) + ",\"TIPTALHAO\":\"L\",\"status\":\"A\"}";
}

// Item j is annotated marker/j, so three items end in /0, /1 and /2. CheckUploads counts a
// posting's items by that slash and prefix, so the format must stay the same in both places.
std::string Itens(const std::string& marker, int count) {
  std::string out = "[";
  for (int j = 0; j < count; ++j) {
    if (j > 0) out += ',';
    out += "{\"CODPRODID\":" + std::to_string(3001 + j) +
           ",\"QTDPRO\":12.5,\"CODDEP\":2,\"NOMDEP\":\"Dep\\u00f3sito Central\",\"ANOTACAO\":" +
           JsonText(marker + "/" + std::to_string(j)) +
           ",\"CODETAPA\":4,\"QTDHA\":10.5,\"QTDPORHA\":0.25,\"SITLAN\":\"P\",\"status\":\"A\"}";
  }
  return out + "]";
}

// Plots carry no marker; CheckUploads counts them through the idlan that ties them to their
// posting.
std::string Talhoes(int count) {
  std::string out = "[";
  for (int j = 0; j < count; ++j) {
    if (j > 0) out += ',';
    out += "{\"CODNOME\":\"T0" + std::to_string(j + 1) + "\",\"QTD\":32.5,\"status\":\"A\"}";
  }
  return out + "]";
}

// The raw reply is kept beside the parsed one because the body may be unzipped in place, while
// samples of undefined answers show what really arrived.
struct Exchange {
  Answer answer = Answer::kUnanswered;
  HttpResponse response;
  std::string raw;
};

// One request on a connection of its own; never throws.
Exchange Send(int port, const std::string& method, const std::string& path, const std::string& body,
              bool gzip, std::chrono::milliseconds timeout) {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  request += "Authorization: " + BasicAuth(kAuthUser, kAuthPassword) + "\r\n";
  if (gzip) request += "Accept-Encoding: gzip\r\n";
  if (method == "POST") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  Exchange exchange;
  try {
    exchange.raw = SendRaw(port, request, timeout);
  } catch (const std::exception&) {
    return exchange;  // unanswered
  }
  if (exchange.raw.empty()) return exchange;
  try {
    exchange.response = Parse(exchange.raw);
    const auto length = exchange.response.Header("Content-Length");
    // Checked before unzipping, because Content-Length counts the bytes as sent. A reply
    // announcing 120 bytes but bringing 80 counts as unanswered, and so does one without the
    // header.
    if (!length || *length != std::to_string(exchange.response.body.size())) {
      exchange.answer = Answer::kUnanswered;  // cut off before the whole answer arrived
      return exchange;
    }
    if (exchange.response.Header("Content-Encoding") == "gzip")
      exchange.response.body = Gunzip(exchange.response.body);
  } catch (const std::exception&) {
    // Bytes arrived but could not be parsed or unzipped, which differs from getting no answer.
    exchange.answer = Answer::kUndefined;
    return exchange;
  }
  // From here kUndefined means "not settled yet": ReadAnswer and UploadAnswer look further only at
  // this value with status 200. Other statuses, such as 404, stay undefined unless one of the two
  // tests below matches.
  exchange.answer = Answer::kUndefined;
  const HttpResponse& response = exchange.response;
  if (response.status == 500 && response.body == kTooMany) exchange.answer = Answer::kRefused;
  if (response.status == 500 && response.Header("Content-Type") == "text/html; charset=utf-8" &&
      response.body.find(kFailurePageTitle) != std::string::npos) {
    exchange.answer = Answer::kFailurePage;
  }
  return exchange;
}

// A read is answered with an array, the default page, the status page or a sign-in result text.
Answer ReadAnswer(Exchange& exchange) {
  // Whatever Send has settled passes through unchanged.
  if (exchange.answer != Answer::kUndefined || exchange.response.status != 200) return exchange.answer;
  const HttpResponse& response = exchange.response;
  const std::string& body = response.body;
  const bool json = response.Header("Content-Type") == "application/json; charset=UTF-8";
  // The size test comes first because front() and back() must not be called on an empty body.
  if (json && body.size() >= 2 && body.front() == '[' && body.back() == ']') return Answer::kSuccess;
  // These texts count only without the JSON content type; sent as JSON they stay undefined.
  if (!json &&
      (body == kDefaultPage || body.starts_with("<h1>Pernolux") || body.starts_with("{\"result\":\"")))
    return Answer::kSuccess;
  return Answer::kUndefined;
}

// The comparison is exact, so a status of 200 alone is not success: the failure text also arrives
// with 200, and extra characters make the answer undefined.
Answer UploadAnswer(Exchange& exchange, std::string_view success, std::string_view failure) {
  if (exchange.answer != Answer::kUndefined || exchange.response.status != 200) return exchange.answer;
  if (exchange.response.body == success) return Answer::kSuccess;
  if (exchange.response.body == failure) return Answer::kFailureText;
  return Answer::kUndefined;
}

}  // namespace

const char* AnswerName(Answer answer) {
  switch (answer) {
    case Answer::kSuccess:
      return "success";
    case Answer::kFailureText:
      return "failure text";
    case Answer::kFailurePage:
      return "failure page";
    case Answer::kRefused:
      return "refused (33rd connection)";
    case Answer::kUnanswered:
      return "unanswered";
    case Answer::kUndefined:
      return "undefined";
  }
  // Reached only by a value outside the enum. Leaving out a default case lets compilers warn when
  // a new Answer has no name here.
  return "?";
}

// port_ is read from options_, not from the parameter, which has been moved from by then. This
// relies on options_ being declared before port_.
UploadLoad::UploadLoad(UploadLoadOptions options) : options_(std::move(options)), port_(options_.port) {}

// Destroying a std::thread that is still joinable ends the process, so the clients are joined even
// when a test leaves early.
UploadLoad::~UploadLoad() {
  Stop();
}

void UploadLoad::Start() {
  // Cleared before the threads exist, or they could see an old stop and leave at once. Each start
  // numbers its markers from 0 again while the counts keep growing, so a further start needs
  // another run name to keep markers unique.
  stop_ = false;
  for (int i = 0; i < options_.clients; ++i)
    threads_.emplace_back([this, i] { Client(i); });
}

// Clients look at the flag only between requests, so this can block for as long as the slowest
// request in flight. Clearing the list makes a second call, such as the destructor's, do nothing.
void UploadLoad::Stop() {
  stop_ = true;
  for (std::thread& thread : threads_)
    thread.join();
  threads_.clear();
}

// Sums reads and uploads alike, without taking mutex_, so the clients must have been joined.
long UploadLoad::Requests() const {
  long total = 0;
  for (const auto& [what, answers] : counts_)
    for (const auto& [answer, count] : answers)
      total += count;
  return total;
}

long UploadLoad::Count(Answer answer) const {
  long total = 0;
  for (const auto& [what, answers] : counts_) {
    // Looked up with find because a kind of request that never got this answer has no entry for
    // it.
    const auto found = answers.find(answer);
    if (found != answers.end()) total += found->second;
  }
  return total;
}

void UploadLoad::Record(const std::string& what, Answer answer, const std::string& raw) {
  std::lock_guard lock(mutex_);
  ++counts_[what][answer];
  // Ten samples of at most 600 bytes keep failure messages readable when a long run goes wrong
  // throughout.
  if (answer == Answer::kUndefined && undefined_.size() < 10)
    undefined_.push_back(what + ": " + raw.substr(0, 600));
}

void UploadLoad::Client(int index) {
  // The seed depends only on the index (17, 7936, 15855, ...), so clients differ from each other
  // but a client repeats its sequence of choices under the same options. Timing decides how far it
  // gets.
  std::mt19937 rng(static_cast<unsigned>(index) * 7919u + 17u);
  // One photo serves all uploads of this client; the marker in descricao tells its rows apart.
  const std::string photo = RandomBase64(rng, options_.photo_bytes);
  int sequence = 0;
  while (!stop_) {
    // Read once per turn, so that an occurrence and its photo go to the same port even if SetPort
    // is called between them.
    const int port = port_;
    // Client 3 of run "soak" starts with soak-c3-n0. Reads use up numbers too, so the numbers of
    // uploads have gaps.
    const std::string marker =
        options_.run + "-c" + std::to_string(index) + "-n" + std::to_string(sequence++);
    // With reads and uploads both on, 0-49 is a read, 50-64 a single occurrence, 65-74 a batch,
    // 75-87 an occurrence with photo and 88-99 a field application.
    const unsigned pick = rng() % 100;
    Answer answer = Answer::kSuccess;
    // Sends one upload, books it and leaves its result in the turn's answer, which the photo step
    // and the pause at the end of the turn use.
    auto upload = [&](UploadKind kind, const std::string& what, const std::string& path,
                      const std::string& body, std::string_view success, std::string_view failure,
                      const std::string& record_marker, int device_number) {
      Exchange exchange = Send(port, "POST", path, body, false, options_.request_timeout);
      answer = UploadAnswer(exchange, success, failure);
      Record(what, answer, exchange.raw);
      // Taken only after Record has returned: Record locks the same mutex, which is not recursive,
      // so locking earlier would deadlock.
      std::lock_guard lock(mutex_);
      uploads_.push_back({kind, record_marker, device_number, answer});
    };

    // Without uploads each turn is a read, whatever the reads option says. Without reads, picks
    // below 50 fall through to the next branch, so single occurrences make up 65 of 100.
    if (!options_.uploads || (options_.reads && pick < 50)) {
      const bool gzip = (rng() & 1) != 0;
      const size_t choice = rng() % (kReadPaths.size() + kPostReads.size());
      Exchange exchange;
      std::string what;
      if (choice < kReadPaths.size()) {
        what = "GET " + kReadPaths[choice];
        exchange = Send(port, "GET", kReadPaths[choice], {}, gzip, options_.request_timeout);
      } else {
        const PostRead& read = kPostReads[choice - kReadPaths.size()];
        what = "POST " + read.path;
        exchange = Send(port, "POST", read.path, read.body, gzip, options_.request_timeout);
      }
      answer = ReadAnswer(exchange);
      Record(what, answer, exchange.raw);
    } else if (pick < 65) {
      const int device_number = next_device_number++;
      upload(UploadKind::kOcorrencia, "upload ocorrencia", "/v1/ocorrencia/registrar",
             Body({{"ocorrencia", Ocorrencia(marker, device_number)}}), kSucesso, kErro, marker,
             device_number);
    } else if (pick < 75) {
      std::string batch = "[";
      for (int j = 0; j < options_.batch_rows; ++j) {
        if (j > 0) batch += ',';
        // Batch rows all carry id 0 and are told apart by the suffix /0, /1 and so on, which
        // CheckUploads rebuilds.
        batch += Ocorrencia(marker + "/" + std::to_string(j), 0);
      }
      batch += "]";
      upload(UploadKind::kLoteOcorrencias, "upload lote de ocorrencias", "/v1/ocorrencia/sincronizar",
             Body({{"ocorrencia", batch}, {"acao", "INSERT"}}), "SUCESSO", "ERRO", marker, 0);
    } else if (pick < 88) {
      // A photo names the occurrence registered just before by its device number.
      const int device_number = next_device_number++;
      // The suffix gives the occurrence a marker of its own. This turn can leave two records, and
      // CheckUploads reaches the occurrence from the photo's marker by adding the same suffix.
      const std::string occurrence = marker + "/occ";
      upload(UploadKind::kOcorrencia, "upload ocorrencia", "/v1/ocorrencia/registrar",
             Body({{"ocorrencia", Ocorrencia(occurrence, device_number)}}), kSucesso, kErro, occurrence,
             device_number);
      // A photo is sent only for an occurrence known to be accepted, which lets CheckUploads treat
      // a missing occurrence as an error. Testing the flag again spares Stop a second request.
      if (answer == Answer::kSuccess && !stop_) {
        std::string image = "{\"idregoco\":" + std::to_string(device_number) +
                            ",\"descricao\":" + JsonText(marker) + ",\"imagem\":" + JsonText(photo) +
                            ",\"status\":\"A\"}";
        upload(UploadKind::kImagem, "upload imagem", "/v1/ocorrenciaimagens/registrar",
               Body({{"ocorrencia", image}, {"ocosinc", "1"}}), kSucesso, kErro, marker, device_number);
      }
    } else {
      upload(UploadKind::kLancamento, "upload lancamento", "/v1/aplicacao/sincronizar",
             Body({{"lancamento", Lancamento(marker)},
                   {"itens", Itens(marker, options_.items)},
                   {"talhoes", Talhoes(options_.plots)}}),
             kSucesso, kErro, marker, 0);
    }
    // Failure texts and undefined answers are followed by the next request at once.
    if (answer == Answer::kRefused || answer == Answer::kUnanswered || answer == Answer::kFailurePage)
      std::this_thread::sleep_for(options_.refused_pause);
  }
}

UploadCheck CheckUploads(PgCluster& db, const std::vector<UploadRecord>& uploads,
                         const UploadLoadOptions& options) {
  // The hyphen keeps run "soak" apart from "soak2", but "soak-2" would still match, so no run name
  // should extend another one by a hyphen.
  const PgCluster::Params pattern = {options.run + "-%"};
  // The id and idref come from min() over the rows sharing a marker, so they describe one definite
  // row only when count is 1.
  struct Occurrence {
    long count = 0;
    std::string id;
    std::optional<std::string> idref;
  };
  std::map<std::string, Occurrence> occurrences;
  for (const auto& row :
       db.Query("select obs, count(*), min(id), min(idref) from arqregoco where obs like $1 group by obs",
                pattern))
    occurrences[*row[0]] = {std::stol(*row[1]), *row[2], row[3]};
  struct Image {
    long count = 0;
    std::string idregoco;
  };
  std::map<std::string, Image> images;
  for (const auto& row : db.Query("select descricao, count(*), min(idregoco) from arqregoco_img where "
                                  "descricao like $1 group by descricao",
                                  pattern))
    images[*row[0]] = {std::stol(*row[1]), *row[2]};
  struct Posting {
    long items = 0;
    long plots = 0;
  };
  // A list per marker, since an upload stored twice leaves two postings and each has to be
  // complete.
  std::map<std::string, std::vector<Posting>> postings;
  for (const auto& row : db.Query("select a.anotacao, "
                                  "(select count(*) from arqaplicacaoitens i where i.idlan = a.id and "
                                  "i.anotacao like a.anotacao || '/%'), "
                                  "(select count(*) from arqaplicacaotalhao t where t.idlan = a.id) "
                                  "from arqaplicacoes a where a.anotacao like $1",
                                  pattern))
    postings[*row[0]].push_back({std::stol(*row[1]), std::stol(*row[2])});

  UploadCheck check;
  // Items of the run that belong to no posting of the run.
  const long stray_items = std::stol(*db.Scalar(
      "select count(*) from arqaplicacaoitens i where i.anotacao like $1 and not exists "
      "(select 1 from arqaplicacoes a where a.id = i.idlan and i.anotacao like a.anotacao || '/%')",
      pattern));
  // One line however many items are stray, so problems can hold one entry more than there are
  // faulty uploads.
  if (stray_items != 0)
    check.problems.push_back(std::to_string(stray_items) + " items without their posting");

  auto count_of = [&](const std::string& obs) {
    const auto found = occurrences.find(obs);
    return found == occurrences.end() ? 0L : found->second.count;
  };

  // Each upload ends in exactly one place: stored, not_stored, in_doubt or a line in problems.
  for (const UploadRecord& upload : uploads) {
    ++check.uploads;
    // How many times the upload is stored whole (0, 1 or more), or -1 when it is stored partly.
    long whole = 0;
    std::string detail;
    switch (upload.kind) {
      case UploadKind::kOcorrencia:
        whole = count_of(upload.marker);
        break;
      case UploadKind::kLoteOcorrencias: {
        // All rows must occur as often as the first. With five rows, counts of 1,1,1,1,1 give 1,
        // 2,2,2,2,2 give 2 (a duplicate), and 1,1,0,1,1 give -1.
        long first = count_of(upload.marker + "/0");
        whole = first;
        for (int j = 1; j < options.batch_rows; ++j) {
          if (count_of(upload.marker + "/" + std::to_string(j)) != first) whole = -1;
        }
        detail = "rows of the batch stored unevenly";
        break;
      }
      case UploadKind::kImagem: {
        const auto image = images.find(upload.marker);
        const long image_count = image == images.end() ? 0 : image->second.count;
        const auto occurrence = occurrences.find(upload.marker + "/occ");
        if (occurrence == occurrences.end()) {
          whole = -1;
          detail = "the occurrence the photo names is gone";
          break;
        }
        // An idref of 0 is taken as used up by a photo, and the device number itself as still
        // waiting for one. A null idref equals neither and ends as a mismatch below.
        const bool used = occurrence->second.idref == "0";
        const bool unused = occurrence->second.idref == std::to_string(upload.device_number);
        if (image_count == 0 && unused) {
          whole = 0;
        } else if (image_count == 1 && used && image->second.idregoco == occurrence->second.id) {
          whole = 1;
        } else {
          // Several photo rows are reported as a duplicate; otherwise photo and occurrence
          // disagree, for example one photo row while idref still holds the device number.
          whole = image_count > 1 ? image_count : -1;
          detail = "photo rows " + std::to_string(image_count) + ", occurrence idref " +
                   occurrence->second.idref.value_or("null");
        }
        break;
      }
      case UploadKind::kLancamento: {
        const auto found = postings.find(upload.marker);
        // No posting at all leaves whole at 0.
        if (found == postings.end()) break;
        whole = static_cast<long>(found->second.size());
        for (const Posting& posting : found->second) {
          // One incomplete posting marks the upload as partial even if another copy is complete.
          // With 3 items and 2 plots expected, a posting with 2 items gives -1.
          if (posting.items != options.items || posting.plots != options.plots) {
            whole = -1;
            detail = "posting with " + std::to_string(posting.items) + " items and " +
                     std::to_string(posting.plots) + " plots";
          }
        }
        break;
      }
    }
    const std::string name = upload.marker + " (" + AnswerName(upload.answer) + ")";
    // Partial and repeated storage are problems whatever the answer was, so they are sorted out
    // before the answer is looked at.
    if (whole < 0) {
      check.problems.push_back(name + ": stored partly: " + detail);
    } else if (whole > 1) {
      check.problems.push_back(name + ": stored " + std::to_string(whole) + " times");
    } else if (upload.answer == Answer::kSuccess) {
      if (whole == 1) {
        ++check.stored;
      } else {
        check.problems.push_back(name + ": answered with success but not stored");
      }
    } else if (whole == 0) {
      ++check.not_stored;
    } else if (upload.answer == Answer::kRefused) {
      check.problems.push_back(name + ": refused before it was read, yet stored");
    } else {
      // One whole copy exists although the client saw a failure text, a failure page, an undefined
      // answer or none.
      ++check.in_doubt;
    }
  }
  return check;
}

std::string Summary(const UploadLoad& load, const UploadCheck& check) {
  std::string text = std::to_string(load.Requests()) + " requests:";
  // The answers are listed by hand, so a new Answer value shows up in the line only once it is
  // added here.
  for (Answer answer : {Answer::kSuccess, Answer::kFailureText, Answer::kFailurePage, Answer::kRefused,
                        Answer::kUnanswered, Answer::kUndefined}) {
    text += " " + std::string(AnswerName(answer)) + " " + std::to_string(load.Count(answer)) + ";";
  }
  text += " uploads " + std::to_string(check.uploads) + ": stored whole once " +
          std::to_string(check.stored) + ", left nothing " + std::to_string(check.not_stored) +
          ", in doubt (stored whole, answer lost) " + std::to_string(check.in_doubt) +
          ", partial/duplicate/lost " + std::to_string(check.problems.size());
  return text;
}

void ReportResult(const std::string& name, const std::string& text) {
  std::cout << "[ result   ] " << name << ": " << text << std::endl;
  // An unset and an empty variable both switch the file off.
  if (const char* file = std::getenv("KORVANTA_RELIABILITY_REPORT"); file != nullptr && *file != '\0') {
    // Opened for appending and closed again on each call, so results from several tests gather in
    // one file. A file that cannot be opened is passed over silently, as streams do not throw by
    // default.
    std::ofstream(file, std::ios::app) << name << ": " << text << "\n";
  }
}

}  // namespace korvanta::test
