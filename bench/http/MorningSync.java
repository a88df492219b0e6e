// The phones of a farm against one running ServidorKorvanta on loopback, with the HTTP client the Android app
// has: OkHttp at its defaults (5 requests at once per host, 10 s connect, read and write timeouts, gzip asked
// for and unpacked by OkHttp itself), one OkHttpClient per phone. Used by scripts/bench, which compiles it
// against Debian's okhttp.jar and okio.jar, starts the database and a fresh server per case, and loads
// bench/http/farm.sql. Prints the figures as lines "name<TAB>value".
//
//   java MorningSync CASE PORT SERVER_PID AUTHORIZATION [RUN DEVICE_NUMBER]
//
// Cases:
//   sync-one                  one phone's sync (the eleven reference lists enqueued at once), three times in
//                             a row: the median time and server CPU seconds, and the first one's time (on the
//                             freshly started server)
//   sync-burst-one-address    32 phones starting within 1 s, all from 127.0.0.1 (a farm behind NAT)
//   sync-burst-32-addresses   the same, each phone from an address of its own (127.0.0.2 to 127.0.0.33)
//   sync-spread               32 phones, one address each, spread evenly over 30 s
//   uploads-32                32 phones from 127.0.0.1 each upload at once an occurrence, its 3 MiB photo
//                             (sent when the occurrence is answered) and a posting of 500 items; RUN marks
//                             the rows (scripts/bench counts them in the database), DEVICE_NUMBER is the
//                             first phone's device number
//   refusals-okhttp           5 POSTs of 4 MB with a wrong Basic pair (the 401 expected) and 5 of 70 MB (the
//                             413 expected), one after the other
//
// A phone's sync is whole when each of the eleven lists was answered 200 with a JSON array read to its end.
// Server CPU seconds are its utime + stime from /proc (the clock ticks a second: -Dclk.tck, default 100).
// Every case is bounded: its phones get CASE_LIMIT seconds after the last one started, then whatever is
// still running is cancelled; the server is waited for until idle at most SETTLE_LIMIT seconds.

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Random;
import java.util.TreeMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import java.util.function.Predicate;
import javax.net.SocketFactory;
import okhttp3.Call;
import okhttp3.Callback;
import okhttp3.MediaType;
import okhttp3.OkHttpClient;
import okhttp3.Request;
import okhttp3.RequestBody;
import okhttp3.Response;
import okio.Buffer;
import okio.BufferedSource;

public final class MorningSync {
  static final String[] LISTS = {
    "/v1/fazenda", "/v1/centrocusto", "/v1/cicloproducao", "/v1/lote", "/v1/lotesciclo", "/v1/safra/0",
    "/v1/mercadoria", "/v1/deposito", "/v1/estoquedeposito/0", "/v1/funcionario", "/v1/tipoocorrencia",
  };
  static final String TOO_MANY = "Maximum number of concurrent connections exceeded.  Please try again later";
  static final String SUCESSO = "{\"mensagem\":\"SUCESSO\"}";
  static final MediaType JSON = MediaType.parse("application/json");
  static final int PHONES = 32;
  static final int SYNC_ONE_ROUNDS = 3;
  static final int PHOTO_BYTES = 3 << 20;
  static final int POSTING_ITEMS = 500;
  static final int REFUSAL_TRIES = 5;
  static final long CASE_LIMIT = 300;  // seconds
  static final long SETTLE_LIMIT = 120;  // seconds
  static final int TEXT_KEPT = 64 << 10;  // bytes of an answer's body kept as text

  static String base;
  static String authorization;
  static String serverPid;

  // Exits when the case is done (OkHttp's dispatcher threads would linger for a minute), with status 1 when
  // it could not be run.
  public static void main(String[] args) {
    try {
      base = "http://127.0.0.1:" + Integer.parseInt(args[1]);
      serverPid = args[2];
      authorization = args[3];
      switch (args[0]) {
        case "sync-one": syncOne(); break;
        case "sync-burst-one-address": syncCase(1.0, false); break;
        case "sync-burst-32-addresses": syncCase(1.0, true); break;
        case "sync-spread": syncCase(30.0, true); break;
        case "uploads-32": uploads(args[4], Integer.parseInt(args[5])); break;
        case "refusals-okhttp": refusals(); break;
        default: throw new IllegalArgumentException("unknown case " + args[0]);
      }
    } catch (Throwable e) {
      e.printStackTrace();
      System.exit(1);
    }
    System.exit(0);
  }

  // ---------------------------------------------------------------------------------------------------------
  // Clients and exchanges

  // Opens every socket of a phone from `local`, as each phone has an address of its own on the farm's
  // network (or all share one behind NAT).
  static final class BoundSockets extends SocketFactory {
    final InetAddress local;

    BoundSockets(InetAddress local) { this.local = local; }

    @Override public Socket createSocket() throws IOException {
      Socket socket = new Socket();
      socket.bind(new InetSocketAddress(local, 0));
      return socket;
    }
    @Override public Socket createSocket(String host, int port) throws IOException {
      return connected(new InetSocketAddress(host, port));
    }
    @Override public Socket createSocket(String host, int port, InetAddress ignored, int ignoredPort)
        throws IOException {
      return connected(new InetSocketAddress(host, port));
    }
    @Override public Socket createSocket(InetAddress host, int port) throws IOException {
      return connected(new InetSocketAddress(host, port));
    }
    @Override public Socket createSocket(InetAddress host, int port, InetAddress ignored, int ignoredPort)
        throws IOException {
      return connected(new InetSocketAddress(host, port));
    }
    Socket connected(InetSocketAddress to) throws IOException {
      Socket socket = createSocket();
      socket.connect(to);
      return socket;
    }
  }

  // 127.0.0.n
  static InetAddress loopback(int n) throws IOException {
    return InetAddress.getByAddress(new byte[] {127, 0, 0, (byte) n});
  }

  // A phone's client: OkHttp's defaults, its sockets from `local`.
  static OkHttpClient phone(InetAddress local) {
    return new OkHttpClient.Builder().socketFactory(new BoundSockets(local))
        .addInterceptor(chain -> {
          Outcome outcome = chain.request().tag(Outcome.class);
          if (outcome != null) outcome.began = System.nanoTime();
          return chain.proceed(chain.request());
        })
        .addNetworkInterceptor(chain -> {
          Outcome outcome = chain.request().tag(Outcome.class);
          if (outcome != null) outcome.connected = System.nanoTime();
          Response response = chain.proceed(chain.request());
          if (outcome != null) outcome.headers = System.nanoTime();
          return response;
        })
        .build();
  }

  // What became of one request.
  static final class Outcome {
    final String what;
    final long started = System.nanoTime();
    long began, connected, headers;  // the call ran, its connection was open, its answer's head came
    long finished;
    int status;  // 0: no answer
    String error;  // the IOException that ended it, or null
    long bytes;  // body bytes read (unpacked)
    String text = "";  // the body's first TEXT_KEPT bytes
    byte first, last;  // the body's first and last byte

    Outcome(String what) { this.what = what; }

    double seconds() { return (finished - started) / 1e9; }
    boolean jsonArray() { return status == 200 && error == null && bytes >= 2 && first == '[' && last == ']'; }
    boolean tooMany() { return status == 500 && error == null && text.equals(TOO_MANY); }
    boolean success() { return status == 200 && error == null && text.equals(SUCESSO); }

    // The kind of failure, for the counts: "status 500 (too many)", "SocketTimeoutException: timeout".
    String kind() {
      if (error != null) return (status == 0 ? "" : "status " + status + ", then ") + error;
      if (tooMany()) return "status 500 (too many)";
      return "status " + status + (status == 200 ? " " + abbreviated(text) : "");
    }

    // Reads the whole answer; never throws.
    void read(Response response) {
      status = response.code();
      try (BufferedSource body = response.body().source()) {
        Buffer chunk = new Buffer();
        for (long n; (n = body.read(chunk, 1 << 16)) != -1; chunk.clear()) {
          if (bytes == 0 && n > 0) first = chunk.getByte(0);
          if (n > 0) last = chunk.getByte(n - 1);
          if (bytes < TEXT_KEPT) text += chunk.readUtf8(Math.min(n, TEXT_KEPT - bytes));
          bytes += n;
        }
      } catch (IOException e) {
        failed(e);
      }
      finished = System.nanoTime();
    }

    void failed(IOException e) {
      error = e.getClass().getSimpleName() + ": " + e.getMessage();
      finished = System.nanoTime();
    }
  }

  static String abbreviated(String text) {
    text = text.replaceAll("\\s+", " ");
    return text.length() > 60 ? text.substring(0, 60) + "..." : text;
  }

  static Request.Builder request(String path, String auth) {
    return new Request.Builder().url(base + path).header("Authorization", auth);
  }

  static RequestBody json(String text) {
    return RequestBody.create(JSON, text.getBytes(StandardCharsets.UTF_8));
  }

  // Enqueues `request` on `client`; `done` gets its outcome once the answer was read whole or failed.
  static Outcome enqueue(OkHttpClient client, Request request, Consumer<Outcome> done) {
    Outcome outcome = new Outcome(request.method() + " " + request.url().encodedPath());
    request = request.newBuilder().tag(Outcome.class, outcome).build();
    client.newCall(request).enqueue(new Callback() {
      @Override public void onFailure(Call call, IOException e) {
        outcome.failed(e);
        done.accept(outcome);
      }
      @Override public void onResponse(Call call, Response response) {
        outcome.read(response);
        done.accept(outcome);
      }
    });
    return outcome;
  }

  // Sends `request` and waits for its outcome.
  static Outcome execute(OkHttpClient client, Request request) {
    Outcome outcome = new Outcome(request.method() + " " + request.url().encodedPath());
    try (Response response = client.newCall(request).execute()) {
      outcome.read(response);
    } catch (IOException e) {
      outcome.failed(e);
    }
    return outcome;
  }

  // One GET /v1/index, so that the JVM has loaded OkHttp before any clock starts.
  static void warmUp() {
    Outcome outcome = execute(new OkHttpClient(), request("/v1/index", authorization).build());
    if (outcome.status != 200) throw new IllegalStateException("GET /v1/index: " + outcome.kind());
  }

  // Waits until every phone is done, at most CASE_LIMIT seconds, then cancels what still runs.
  static boolean awaitAll(CountDownLatch done, List<OkHttpClient> clients) throws InterruptedException {
    if (done.await(CASE_LIMIT, TimeUnit.SECONDS)) return true;
    for (OkHttpClient client : clients) client.dispatcher().cancelAll();
    done.await(30, TimeUnit.SECONDS);
    return false;
  }

  // ---------------------------------------------------------------------------------------------------------
  // Figures

  static final double TICKS = Double.parseDouble(System.getProperty("clk.tck", "100"));

  // utime + stime of process `pid` ("self": this one), in seconds.
  static double cpuSeconds(String pid) throws IOException {
    String stat = new String(Files.readAllBytes(Paths.get("/proc/" + pid + "/stat")), StandardCharsets.US_ASCII);
    String[] fields = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
    return (Long.parseLong(fields[11]) + Long.parseLong(fields[12])) / TICKS;
  }

  // Waits until the server is idle (under 0.05 CPU seconds in a second), at most SETTLE_LIMIT seconds: it may
  // go on building lists for phones that gave up. Returns its CPU seconds since `since`.
  static double settle(double since) throws Exception {
    double last = cpuSeconds(serverPid);
    for (int i = 0; i < SETTLE_LIMIT; i++) {
      Thread.sleep(1000);
      double now = cpuSeconds(serverPid);
      if (now - last < 0.05) break;
      last = now;
    }
    return cpuSeconds(serverPid) - since;
  }

  static void emit(String name, Object value) {
    System.out.println(name + "\t" + value);
    System.out.flush();
  }

  static String seconds(double value) {
    return Double.isInfinite(value) ? "never" : String.format(Locale.ROOT, "%.2f", value);
  }

  // The p-th percentile by the nearest rank; phones that never finished count as infinitely slow.
  static double percentile(List<Double> values, double p) {
    if (values.isEmpty()) return Double.POSITIVE_INFINITY;
    List<Double> ordered = new ArrayList<>(values);
    Collections.sort(ordered);
    int rank = (int) Math.max(1, Math.ceil(ordered.size() * p / 100));
    return ordered.get(rank - 1);
  }

  static double median(List<Double> values) { return percentile(values, 50); }

  // What went wrong, counted: "status 500 (too many) x 120, SocketTimeoutException: timeout x 3"; with
  // `byPath`, per route.
  static String failures(List<Outcome> outcomes, Predicate<Outcome> good, boolean byPath) {
    Map<String, Integer> kinds = new TreeMap<>();
    for (Outcome outcome : outcomes) {
      if (!good.test(outcome)) kinds.merge((byPath ? outcome.what + ": " : "") + outcome.kind(), 1, Integer::sum);
    }
    StringBuilder text = new StringBuilder();
    kinds.forEach((kind, n) -> text.append(text.length() == 0 ? "" : ", ").append(kind).append(" x ").append(n));
    return text.length() == 0 ? "none" : text.toString();
  }

  static String size(long bytes) {
    return bytes < (1 << 20) ? String.format(Locale.ROOT, "%.0f KiB", bytes / 1024.0)
        : String.format(Locale.ROOT, "%.1f MiB", bytes / 1048576.0);
  }

  static String twoPlaces(double value) { return String.format(Locale.ROOT, "%.2f", value); }

  // ---------------------------------------------------------------------------------------------------------
  // Morning sync

  // One phone's sync: the eleven lists enqueued at once on its own client.
  static final class Phone {
    final OkHttpClient client;
    final List<Outcome> outcomes = Collections.synchronizedList(new ArrayList<>());
    long started;

    Phone(InetAddress local) { client = phone(local); }

    void start(CountDownLatch done) {
      started = System.nanoTime();
      for (String path : LISTS) {
        enqueue(client, request(path, authorization).build(), outcome -> {
          outcomes.add(outcome);
          done.countDown();
        });
      }
    }

    boolean whole() {
      return outcomes.size() == LISTS.length && outcomes.stream().allMatch(Outcome::jsonArray);
    }

    // Seconds until the last list was read (infinite for a sync that is not whole).
    double seconds() {
      if (!whole()) return Double.POSITIVE_INFINITY;
      return (outcomes.stream().mapToLong(o -> o.finished).max().getAsLong() - started) / 1e9;
    }
  }

  static final class Crowd {
    final List<Phone> phones = new ArrayList<>();
    final List<Outcome> outcomes = new ArrayList<>();
    double elapsed, cpuDone, cpuIdle, ownCpu;
    boolean inTime;

    List<Double> times() {
      List<Double> times = new ArrayList<>();
      for (Phone phone : phones) times.add(phone.seconds());
      return times;
    }
    long whole() { return phones.stream().filter(Phone::whole).count(); }
    long tooMany() { return outcomes.stream().filter(Outcome::tooMany).count(); }
  }

  // `count` phones, started evenly over `window` seconds, from 127.0.0.1 or each from its own address.
  static Crowd syncCrowd(int count, double window, boolean ownAddresses) throws Exception {
    Crowd crowd = new Crowd();
    for (int i = 0; i < count; i++) crowd.phones.add(new Phone(loopback(ownAddresses ? 2 + i : 1)));
    CountDownLatch done = new CountDownLatch(count * LISTS.length);
    double cpuBefore = cpuSeconds(serverPid), ownBefore = cpuSeconds("self");
    long start = System.nanoTime();
    for (int i = 0; i < count; i++) {
      long due = start + (long) (i * window / count * 1e9);
      while (System.nanoTime() < due) Thread.sleep(Math.max(1, (due - System.nanoTime()) / 1_000_000));
      crowd.phones.get(i).start(done);
    }
    List<OkHttpClient> clients = new ArrayList<>();
    for (Phone phone : crowd.phones) clients.add(phone.client);
    crowd.inTime = awaitAll(done, clients);
    crowd.elapsed = (System.nanoTime() - start) / 1e9;
    crowd.cpuDone = cpuSeconds(serverPid) - cpuBefore;
    crowd.ownCpu = cpuSeconds("self") - ownBefore;
    crowd.cpuIdle = settle(cpuBefore);
    for (Phone phone : crowd.phones) {
      synchronized (phone.outcomes) { crowd.outcomes.addAll(phone.outcomes); }
    }
    return crowd;
  }

  static void syncCase(double window, boolean ownAddresses) throws Exception {
    warmUp();
    Crowd crowd = syncCrowd(PHONES, window, ownAddresses);
    List<Double> times = crowd.times();
    emit("clients", PHONES);
    emit("served", crowd.whole());
    emit("sync_p50", seconds(percentile(times, 50)));
    emit("sync_p95", seconds(percentile(times, 95)));
    emit("too_many", crowd.tooMany());
    emit("answers", crowd.outcomes.size() + " of " + PHONES * LISTS.length + " ended, "
        + crowd.outcomes.stream().filter(Outcome::jsonArray).count() + " JSON arrays read whole");
    emit("cpu", twoPlaces(crowd.cpuIdle));
    emit("cpu_done", twoPlaces(crowd.cpuDone));
    emit("driver_cpu", twoPlaces(crowd.ownCpu));
    emit("elapsed", String.format(Locale.ROOT, "%.1f", crowd.elapsed) + (crowd.inTime ? "" : " (cut off)"));
    emit("failures", failures(crowd.outcomes, Outcome::jsonArray, false));
    trace(crowd);
  }

  // With -Dtrace=FILE, every request of a crowd as a line "phone method path enqueued began connected
  // head finished status", seconds since the crowd's start: where a phone's time went.
  static void trace(Crowd crowd) throws IOException {
    String file = System.getProperty("trace");
    if (file == null) return;
    long origin = crowd.phones.stream().mapToLong(p -> p.started).min().orElse(0);
    StringBuilder text = new StringBuilder();
    for (int i = 0; i < crowd.phones.size(); i++) {
      Phone phone = crowd.phones.get(i);
      synchronized (phone.outcomes) {
        for (Outcome o : phone.outcomes) {
          text.append(String.format(Locale.ROOT, "%d %s %.3f %.3f %.3f %.3f %.3f %d%n", i, o.what,
              (o.started - origin) / 1e9, (o.began - origin) / 1e9, (o.connected - origin) / 1e9,
              (o.headers - origin) / 1e9, (o.finished - origin) / 1e9, o.status));
        }
      }
    }
    Files.write(Paths.get(file), text.toString().getBytes(StandardCharsets.UTF_8));
  }

  // One phone alone, SYNC_ONE_ROUNDS times in a row: the median time and server CPU seconds, and every round
  // and the last round's lists for the notes.
  static void syncOne() throws Exception {
    warmUp();
    List<Crowd> rounds = new ArrayList<>();
    List<Double> times = new ArrayList<>(), cpus = new ArrayList<>();
    List<Outcome> outcomes = new ArrayList<>();
    for (int i = 0; i < SYNC_ONE_ROUNDS; i++) {
      Crowd round = syncCrowd(1, 0, true);
      rounds.add(round);
      times.add(round.phones.get(0).seconds());
      cpus.add(round.cpuIdle);
      outcomes.addAll(round.outcomes);
    }
    emit("clients", SYNC_ONE_ROUNDS);
    emit("served", rounds.stream().mapToLong(Crowd::whole).sum());
    emit("sync", seconds(median(times)));
    emit("fresh", seconds(times.get(0)));  // the first, on the freshly started server
    emit("cpu", twoPlaces(median(cpus)));
    emit("rounds", String.join(", ", times.stream().map(MorningSync::seconds).toArray(String[]::new))
        + " s; server CPU " + String.join(", ", cpus.stream().map(MorningSync::twoPlaces).toArray(String[]::new))
        + " s");
    StringBuilder lists = new StringBuilder();
    for (Outcome outcome : rounds.get(rounds.size() - 1).outcomes) {
      lists.append(lists.length() == 0 ? "" : "; ").append(outcome.what.substring(4))
          .append(' ').append(size(outcome.bytes))
          .append(String.format(Locale.ROOT, " %.2f s", outcome.seconds()));
    }
    emit("lists", lists);
    emit("failures", failures(outcomes, Outcome::jsonArray, true));
  }

  // ---------------------------------------------------------------------------------------------------------
  // End-of-shift uploads

  // `text` as a JSON string (the uploads carry their JSON as texts inside string members).
  static String quoted(String text) {
    StringBuilder out = new StringBuilder(text.length() + 16).append('"');
    for (char c : text.toCharArray()) {
      if (c == '"' || c == '\\') out.append('\\').append(c);
      else if (c < 0x20) out.append(String.format("\\u%04x", (int) c));
      else out.append(c);
    }
    return out.append('"').toString();
  }

  // {"name":"text",...}
  static String members(String... namesAndTexts) {
    StringBuilder body = new StringBuilder("{");
    for (int i = 0; i < namesAndTexts.length; i += 2) {
      body.append(i == 0 ? "" : ",").append(quoted(namesAndTexts[i])).append(':')
          .append(quoted(namesAndTexts[i + 1]));
    }
    return body.append('}').toString();
  }

  static String occurrence(String marker, int deviceNumber) {
    return members("ocorrencia", "{\"id\":" + deviceNumber + ",\"idtipoco\":1,\"tipoco\":\"Praga\","
        + "\"datoco\":\"14/03/2024 09:30:00\",\"codnome\":\"T0001\",\"codlot\":1,"
        + "\"nomlot\":\"Talhão Cachoeira 1\","
        + "\"codciclo\":1,\"obs\":" + quoted(marker) + ",\"codusu\":3,\"imei\":\"356938035643809\","
        + "\"lat\":-21.1767,\"lng\":-47.8208,\"numcompeso\":1,\"status\":\"A\"}");
  }

  static String photo(String marker, int deviceNumber, Random random) {
    byte[] jpeg = new byte[PHOTO_BYTES];
    random.nextBytes(jpeg);
    return members("ocorrencia", "{\"idregoco\":" + deviceNumber + ",\"descricao\":" + quoted(marker)
        + ",\"imagem\":\"" + Base64.getEncoder().encodeToString(jpeg) + "\",\"status\":\"A\"}", "ocosinc", "1");
  }

  static String posting(String marker) {
    StringBuilder items = new StringBuilder("[");
    for (int j = 0; j < POSTING_ITEMS; j++) {
      items.append(j == 0 ? "" : ",").append("{\"CODPRODID\":").append(1 + j)
          .append(",\"QTDPRO\":12.5,\"CODDEP\":1,\"NOMDEP\":\"Depósito Central\",\"ANOTACAO\":")
          .append(quoted(marker + "/" + j))
          .append(",\"CODETAPA\":2,\"QTDHA\":3.25,\"QTDPORHA\":1.5,\"SITLAN\":\"A\",\"status\":\"N\"}");
    }
    String header = "{\"NUMCOMPESO\":1,\"IMEI\":\"356938035643809\",\"TIPLAN\":1,\"DATLAN\":\"15/03/2024\","
        + "\"HORLAN\":\"17:30\",\"CODCICLO\":1,\"CODFUN\":\"0042\",\"NOMFUN\":\"José Antônio\",\"CODBEM\":8,"
        + "\"NOMBEM\":\"Pulverizador Jacto\",\"ANOTACAO\":" + quoted(marker)
        + ",\"TIPTALHAO\":\"L\",\"status\":\"N\"}";
    return members("lancamento", header, "itens", items.append(']').toString(), "talhoes",
        "[{\"CODNOME\":\"T0001\",\"QTD\":32.5,\"status\":\"N\"},"
            + "{\"CODNOME\":\"T0002\",\"QTD\":28,\"status\":\"N\"}]");
  }

  // Each phone (marker RUN-pN, device number DEVICE_NUMBER + N) enqueues its occurrence and its posting at
  // once, and its photo as soon as the occurrence is answered with success. The rows are counted by
  // scripts/bench.
  static void uploads(String run, int firstDeviceNumber) throws Exception {
    List<String[]> bodies = new ArrayList<>();  // occurrence, photo, posting
    for (int i = 0; i < PHONES; i++) {
      String marker = run + "-p" + i;
      bodies.add(new String[] {occurrence(marker, firstDeviceNumber + i),
          photo(marker, firstDeviceNumber + i, new Random(i)), posting(marker)});
    }
    warmUp();
    List<OkHttpClient> clients = new ArrayList<>();
    List<Outcome> outcomes = Collections.synchronizedList(new ArrayList<>());
    CountDownLatch done = new CountDownLatch(3 * PHONES);
    Consumer<Outcome> record = outcome -> {
      outcomes.add(outcome);
      done.countDown();
    };
    double cpuBefore = cpuSeconds(serverPid);
    long start = System.nanoTime();
    for (String[] body : bodies) {
      OkHttpClient client = phone(loopback(1));
      clients.add(client);
      Request photo = request("/v1/ocorrenciaimagens/registrar", authorization).post(json(body[1])).build();
      enqueue(client, request("/v1/ocorrencia/registrar", authorization).post(json(body[0])).build(), outcome -> {
        record.accept(outcome);
        if (outcome.success()) {
          enqueue(client, photo, record);
        } else {
          Outcome notSent = new Outcome("POST /v1/ocorrenciaimagens/registrar");
          notSent.error = "not sent: its occurrence was not registered";
          record.accept(notSent);
        }
      });
      enqueue(client, request("/v1/aplicacao/sincronizar", authorization).post(json(body[2])).build(), record);
    }
    boolean inTime = awaitAll(done, clients);
    double elapsed = (System.nanoTime() - start) / 1e9;
    double cpu = settle(cpuBefore);
    List<Outcome> all;
    synchronized (outcomes) { all = new ArrayList<>(outcomes); }
    List<Double> times = new ArrayList<>();
    for (Outcome outcome : all) if (outcome.success()) times.add(outcome.seconds());
    emit("clients", 3 * PHONES);
    emit("answered", all.stream().filter(Outcome::success).count());
    String[][] routes = {{"occurrences", "/v1/ocorrencia/registrar"},
        {"photos", "/v1/ocorrenciaimagens/registrar"}, {"postings", "/v1/aplicacao/sincronizar"}};
    for (String[] route : routes) {
      emit("answered_" + route[0], all.stream().filter(o -> o.what.endsWith(route[1]) && o.success()).count());
    }
    emit("too_many", all.stream().filter(Outcome::tooMany).count());
    emit("upload_p95", seconds(percentile(times, 95)));
    emit("elapsed", String.format(Locale.ROOT, "%.1f", elapsed) + (inTime ? "" : " (cut off)"));
    emit("cpu", twoPlaces(cpu));
    emit("failures", failures(all, Outcome::success, true));
  }

  // ---------------------------------------------------------------------------------------------------------
  // Refusals while the body is still on its way

  // REFUSAL_TRIES POSTs of `bytes` body bytes with `auth`, one after the other on one client: how many
  // reached OkHttp as `expected` rather than as an IOException.
  static void refusal(String name, String auth, int bytes, int expected) {
    byte[] body = new byte[bytes];
    Arrays.fill(body, (byte) 'a');
    byte[] open = "{\"ocorrencia\":\"".getBytes(StandardCharsets.US_ASCII);
    System.arraycopy(open, 0, body, 0, open.length);
    body[bytes - 2] = '"';
    body[bytes - 1] = '}';
    OkHttpClient client = new OkHttpClient();
    List<Outcome> outcomes = new ArrayList<>();
    for (int i = 0; i < REFUSAL_TRIES; i++) {
      outcomes.add(execute(client,
          request("/v1/ocorrencia/registrar", auth).post(RequestBody.create(JSON, body)).build()));
    }
    emit(name, outcomes.stream().filter(o -> o.status == expected && o.error == null).count());
    emit(name + "_failures", failures(outcomes, o -> o.status == expected && o.error == null, false));
  }

  static void refusals() throws Exception {
    warmUp();
    String pair = new String(Base64.getDecoder().decode(authorization.substring("Basic ".length())),
        StandardCharsets.UTF_8);
    String wrong = "Basic " + Base64.getEncoder().encodeToString(
        (pair.substring(0, pair.indexOf(':') + 1) + "not-the-password").getBytes(StandardCharsets.UTF_8));
    emit("clients", REFUSAL_TRIES);
    refusal("wrong_pair", wrong, 4_000_000, 401);
    refusal("too_large", authorization, 70_000_000, 413);
  }
}
