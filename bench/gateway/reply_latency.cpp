// Whole-program figures for build/replybot against the fake Discord of the
// end-to-end tests (same proxy, same test CA):
//  - resident memory (VmRSS, VmHWM) and threads once online and idle, and
//    after the replies;
//  - reply latency over N messages on distinct channels, sent one at a time,
//    each waiting for its POST: as seen by the fake (Python, its own
//    overhead included) and on the wire (kernel receive timestamps of the
//    loopback packets, taken by a packet socket; needs CAP_NET_RAW);
//  - the same for op 1 -> heartbeat, the smallest round trip through the
//    program, which shows the fake's own share.
// Usage: gateway_reply_latency [messages=1000] [idle_seconds=5] [gap_ms=0] [flood_per_s=0]
// gap_ms: a pause after each POST before the next message, so that the
// program has finished with the previous answer.
// flood_per_s: a flood of MESSAGE_CREATE that need no reply (half of them
// zlib) runs at that rate through both timing runs, on the same connection.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_discord.h"
#include "program.h"
#include "test_ca.h"

namespace {

using Clock = std::chrono::system_clock;

// Wall-clock time, because the bounds taken with it are compared with the kernel's packet
// timestamps, which use the same clock. A steady clock has another origin, and Sniffer::Between
// would then find nothing.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---- the program's process --------------------------------------------

int FindChild(const std::string& exe) {
  // Walks the numeric entries of /proc and keeps the process whose parent is this one and whose
  // exe link equals the given path. The result is -1 if none fits, and the last match if several
  // do.
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    // atoi gives 0 for names that are not numbers, such as "self", and these are skipped.
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or parentheses, so parsing
    // starts after the last one: "12 (a) b) S 7" leaves "S 7", the state and the parent's pid.
    size_t close = line.rfind(')');
    // A process that ended since readdir leaves an empty line and is passed over here.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    if (ppid != getpid()) continue;
    char buf[4096];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, n) == exe) found = pid;
  }
  closedir(d);
  return found;
}

// Takes the memory figures as text from /proc, unit included, and lists each thread as id:name. A
// field that the kernel does not report prints as empty.
void PrintFootprint(int pid, const char* when) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line, rss, hwm, threads, anon, file;
  while (std::getline(status, line)) {
    // Cuts the key and the blanks after it: "VmRSS:", a tab and "5120 kB" become "5120 kB". It is
    // called only once the line is known to start with that key.
    auto value = [&](const char* key) {
      std::string v = line.substr(std::string(key).size());
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    };
    if (line.rfind("VmRSS:", 0) == 0) rss = value("VmRSS:");
    if (line.rfind("VmHWM:", 0) == 0) hwm = value("VmHWM:");
    if (line.rfind("Threads:", 0) == 0) threads = value("Threads:");
    if (line.rfind("RssAnon:", 0) == 0) anon = value("RssAnon:");
    if (line.rfind("RssFile:", 0) == 0) file = value("RssFile:");
  }
  std::string names;
  std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(task_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      // Skips "." and ".."; the other entries are thread ids.
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(task_dir + "/" + e->d_name + "/comm");
      std::string c;
      std::getline(comm, c);
      names += (names.empty() ? "" : ", ") + std::string(e->d_name) + ":" + c;
    }
    closedir(d);
  }
  std::printf("footprint %-22s VmRSS %s (anon %s, file %s)  VmHWM %s  threads %s [%s]\n", when, rss.c_str(),
              anon.c_str(), file.c_str(), hwm.c_str(), threads.c_str(), names.c_str());
}

// ---- statistics ---------------------------------------------------------

std::vector<double> ParseSamples(const std::string& csv) {
  // Empty text gives an empty vector, which PrintStats reports as "no samples".
  std::vector<double> v;
  std::istringstream in(csv);
  std::string item;
  while (std::getline(in, item, ',')) v.push_back(std::atof(item.c_str()));
  return v;
}

// The samples are taken by value because they are sorted here; the caller's order stays as it was.
void PrintStats(const char* what, std::vector<double> us) {
  if (us.empty()) {
    std::printf("%-44s no samples\n", what);
    return;
  }
  std::sort(us.begin(), us.end());
  // Nearest-rank percentile on the sorted samples: with 10 of them, q = 0.5 gives rank 5, index 4,
  // and q = 0.99 gives ceil(9.9) = 10, index 9. The result is a measured value, not an
  // interpolated one.
  auto rank = [&](double q) {
    size_t i = static_cast<size_t>(std::ceil(q * us.size()));
    return us[std::min(us.size() - 1, i == 0 ? 0 : i - 1)];
  };
  double sum = 0;
  for (double x : us) sum += x;
  std::string histogram;
  // Upper bounds of the buckets in rising order; the last one catches whatever is left.
  const double edges[] = {100, 250, 500, 1000, 2000, 4000, 8000, 16000, 1e18};
  size_t from = 0;
  for (double edge : edges) {
    // lower_bound finds the first sample not below the edge, so a sample equal to an edge falls
    // into the next bucket: 90, 250 and 300 print as "<100:1 <500:2". Empty buckets are left out.
    size_t to = std::lower_bound(us.begin(), us.end(), edge) - us.begin();
    if (to > from) {
      // The last edge does not fit in an int, so it is tested for and printed as "inf" before any
      // conversion.
      histogram += " <" + (edge > 1e17 ? std::string("inf") : std::to_string(static_cast<int>(edge))) + ":" +
                   std::to_string(to - from);
    }
    from = to;
  }
  std::printf("%-44s n %4zu  median %7.1f us  p99 %7.1f us  (min %6.1f  p90 %7.1f  mean %7.1f  max %8.1f)\n", what,
              us.size(), rank(0.5), rank(0.99), us.front(), rank(0.9), sum / us.size(), us.back());
  std::printf("%-44s   histogram (us):%s\n", "", histogram.c_str());
}

// ---- loopback packets ---------------------------------------------------

struct Packet {
  int64_t ns;        // kernel receive time (CLOCK_REALTIME)
  bool to_fake;      // program -> fake
  uint16_t peer;     // the program's port of the connection
  uint32_t payload;  // TCP payload bytes
};

// Records TCP segments with payload to and from the fake's port on the loopback interface. A
// thread of its own appends to packets_ while Between copies from it, both under mu_. If the
// socket cannot be opened or bound, ok() is false, no thread runs and the list stays empty.
class Sniffer {
 public:
  explicit Sniffer(uint16_t fake_port) : fake_port_(fake_port) {
    // SOCK_DGRAM makes the kernel strip the link-layer header, so the received data begins with
    // the IP header that Loop parses.
    fd_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd_ < 0) return;
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_IP);
    addr.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    // 8 << 20 asks for 8 MiB of receive buffer, so that a burst can wait while the thread is
    // behind.
    int on = 1, buf = 8 << 20;
    // Receiving gives up after 100 ms, so Loop gets to look at stop_ even when no packet comes;
    // without this the join in the destructor could wait forever.
    timeval tv{0, 100000};
    // The kernel stamps each packet on receipt, so a late wake-up of the capture thread does not
    // distort the figures.
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      // Makes ok() report the failure and keeps the destructor from closing the descriptor a
      // second time.
      fd_ = -1;
      return;
    }
    // Started in the constructor's body, when mu_ and packets_, which are declared after thread_,
    // already exist.
    thread_ = std::thread([this] { Loop(); });
  }
  ~Sniffer() {
    // The order matters: set the flag, wait for the thread, and only then close the descriptor it
    // reads from.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Both ends are inclusive. A packet the capture thread has not yet stored is missing from the
  // copy, so callers leave it a moment after the interval ends.
  std::vector<Packet> Between(int64_t from, int64_t to) {
    std::lock_guard lock(mu_);
    std::vector<Packet> out;
    for (const Packet& p : packets_) {
      if (p.ns >= from && p.ns <= to) out.push_back(p);
    }
    return out;
  }

 private:
  void Loop() {
    // Larger than the longest IPv4 packet, 65,535 bytes, so no packet is cut off.
    unsigned char data[70000];
    char control[256];
    while (!stop_) {
      sockaddr_ll from{};
      iovec iov{data, sizeof data};
      // Set up anew for each packet, because recvmsg overwrites the name and control lengths with
      // what it received.
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd_, &msg, 0);
      // A timeout also ends up here and leads back to the check of stop_.
      if (n <= 0) continue;
      if (from.sll_pkttype == PACKET_OUTGOING) continue;  // loopback shows each packet twice
      int64_t ns = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          // Copied out rather than read through a cast pointer, since the control data need not be
          // aligned for a timespec.
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          ns = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
        }
      }
      if (n < 20) continue;
      const iphdr* ip = reinterpret_cast<const iphdr*>(data);
      if (ip->protocol != IPPROTO_TCP) continue;
      // The header length counts 32-bit words, so 5 means 20 bytes; the total length arrives in
      // network byte order.
      size_t ihl = ip->ihl * 4u, total = ntohs(ip->tot_len);
      if (total > static_cast<size_t>(n) || total < ihl + 20) continue;
      const tcphdr* tcp = reinterpret_cast<const tcphdr*>(data + ihl);
      size_t doff = tcp->doff * 4u;
      if (total < ihl + doff) continue;
      uint16_t src = ntohs(tcp->source), dst = ntohs(tcp->dest);
      // Payload is what remains after both headers: 252 bytes in all, less 20 of IP and 32 of TCP,
      // are 200. The port that is not the fake's identifies the connection.
      Packet p{ns, dst == fake_port_, dst == fake_port_ ? src : dst, static_cast<uint32_t>(total - ihl - doff)};
      // Segments without payload, such as bare acknowledgements, are dropped; WireOp1 would
      // otherwise take one for the program's answer.
      if ((src != fake_port_ && dst != fake_port_) || p.payload == 0) continue;
      std::lock_guard lock(mu_);
      packets_.push_back(p);
    }
  }

  uint16_t fake_port_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Packet> packets_;
};

// op 1 -> heartbeat: all on the gateway connection (the first one seen).
std::vector<double> WireOp1(const std::vector<Packet>& ps) {
  // Pairs each packet from the fake with the next one from the program. A further packet from the
  // fake before the answer restarts the clock, and only the first packet of an answer counts: in
  // at 1,000,000 ns and out at 1,180,000 ns give 180 us.
  std::vector<double> us;
  int64_t sent = -1;
  for (const Packet& p : ps) {
    if (!p.to_fake) {
      sent = p.ns;
    } else if (sent >= 0) {
      us.push_back((p.ns - sent) / 1000.0);
      sent = -1;
    }
  }
  return us;
}

// MESSAGE_CREATE on the gateway connection -> the POST on another one: to
// its first segment and to its last one before the fake's answer.
void WireReplies(const std::vector<Packet>& ps, uint16_t gateway_port, std::vector<double>& first,
                 std::vector<double>& last) {
  // A small state machine over the packets in order: a message arrives (in), the request leaves on
  // another connection (out_first, out_last), and the fake's answer there completes the sample.
  // Both output vectors grow together, one entry per answered message.
  int64_t in = -1, out_first = -1, out_last = -1;
  uint16_t rest_port = 0;
  for (const Packet& p : ps) {
    if (p.peer == gateway_port) {
      // Payloads under 200 bytes do not start a measurement, which keeps small gateway traffic
      // out. A larger one discards a measurement still open.
      if (!p.to_fake && p.payload >= 200) in = p.ns, out_first = out_last = -1;
      continue;
    }
    if (in < 0) continue;
    if (p.to_fake) {
      // The first connection to send after the message is taken as the one carrying the POST;
      // segments on other connections are then ignored until the next message.
      if (out_first < 0) out_first = p.ns, rest_port = p.peer;
      if (p.peer == rest_port) out_last = p.ns;
    } else if (out_first >= 0 && p.peer == rest_port) {
      // With in at 0 and segments at 150,000 and 170,000 ns, first gets 150 us and last gets 170
      // us.
      first.push_back((out_first - in) / 1000.0);
      last.push_back((out_last - in) / 1000.0);
      in = -1;
    }
  }
}

}  // namespace

// Starts the fake and the program, takes the idle footprint, does the two timing runs one after
// the other and prints the figures. The locals are destroyed in reverse order, so the program goes
// before the fake it talks to.
int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int idle_s = argc > 2 ? std::atoi(argv[2]) : 5;
  const int gap_ms = argc > 3 ? std::atoi(argv[3]) : 0;
  const int flood_per_s = argc > 4 ? std::atoi(argv[4]) : 0;
  if (!testsupport::PythonWebsocketsAvailable()) {
    std::fprintf(stderr, "/usr/bin/python3 cannot import websockets\n");
    return 1;
  }
  testsupport::TestCa ca;
  testsupport::TestCa::Leaf leaf = ca.Issue("discord", {"discord.com", "gateway.discord.gg"});
  testsupport::FakeDiscord fake(leaf.cert_file, leaf.key_file);
  if (fake.port() == 0) {
    std::fprintf(stderr, "the fake did not start:\n%s", fake.Transcript().c_str());
    return 1;
  }
  const std::string token = "MTAwMDAwMDAwMDAwMDAwMDAx.BenchTok.zZ9_-tok";
  testsupport::Program program(testsupport::BotOptions(
      R"({"token":)" + testsupport::JsonQuote(token) + R"(,"botPrefix":"!b"})", fake.ProxyUrl(), ca.ca_file()));
  // Waiting for READY keeps the login out of both the footprint and the timings.
  if (!program.started() || !fake.WaitFor(testsupport::Where({{"ev", "dispatched"}, {"name", "READY"}}))) {
    std::fprintf(stderr, "the program did not log in:\n%s\n%s", program.Stderr().c_str(), fake.Transcript().c_str());
    return 1;
  }
  // The path must be spelled as the kernel shows it in the exe link, because FindChild compares
  // the text exactly.
  const int pid = FindChild(BENCH_REPLYBOT);
  std::printf("replybot pid %d online; idle for %d s\n", pid, idle_s);
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  PrintFootprint(pid, "online, idle:");

  Sniffer sniffer(static_cast<uint16_t>(fake.port()));
  // Without the socket the run goes on; the figures taken at the fake and the footprints do not
  // depend on it.
  if (!sniffer.ok()) std::printf("no packet socket (needs CAP_NET_RAW): wire figures left out\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  if (flood_per_s > 0) {
    // Long enough to outlast both runs; the program is killed at the end.
    const int seconds = 600;
    fake.Command(R"({"cmd":"set","quiet":true})");
    // The count is the rate times the duration: 200 a second over 600 s makes 120,000 messages.
    fake.Command(R"({"cmd":"flood","count":)" + std::to_string(flood_per_s * seconds) + R"(,"seconds":)" +
                 std::to_string(seconds) +
                 R"(,"channels":1,"hot":"600000000000000099","hot_share":1,"zlib_share":0.5,"content":"flood, no reply"})");
    std::printf("flood of %d messages a second running\n", flood_per_s);
  }
  // t0, t1 and t2 mark off the two runs, so that the packets of each can be picked out of the one
  // capture afterwards.
  int64_t t0 = NowNs();
  testsupport::Event op1 = fake.Command(R"({"cmd":"op1_run","count":)" + std::to_string(messages) + "}",
                                std::chrono::seconds(600));
  int64_t t1 = NowNs();
  testsupport::Event replies = fake.Command(
      R"({"cmd":"reply_run","content":"hey","channel_base":600000000000100000,"gap_ms":)" + std::to_string(gap_ms) +
          R"(,"count":)" + std::to_string(messages) + "}",
      std::chrono::seconds(600));
  int64_t t2 = NowNs();
  // Gives the capture thread time to store the last packets before Between reads them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Both runs are checked before any timing is printed; an empty event means that no answer came.
  for (const testsupport::Event* e : {&op1, &replies}) {
    if (e->empty() || e->count("error")) {
      std::fprintf(stderr, "timing run failed: %s\n%s", e->empty() ? "no answer" : e->at("error").c_str(),
                   program.Stderr().c_str());
      return 1;
    }
  }
  PrintFootprint(pid, "after the messages:");
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  PrintFootprint(pid, "idle again:");

  std::printf("\n");
  PrintStats("op 1 -> heartbeat, at the fake:", ParseSamples(op1["samples"]));
  PrintStats("MESSAGE_CREATE -> POST read, at the fake:", ParseSamples(replies["samples"]));
  if (sniffer.ok()) {
    std::vector<Packet> op1_packets = sniffer.Between(t0, t1);
    PrintStats("op 1 -> heartbeat, on the wire:", WireOp1(op1_packets));
    // The op 1 run shows which port is the gateway connection's, and WireReplies needs it to tell
    // messages from POSTs. With no packets it is 0, which matches no connection, so the reply
    // figures come out as "no samples".
    uint16_t gateway_port = op1_packets.empty() ? 0 : op1_packets.front().peer;
    std::vector<double> first, last;
    WireReplies(sniffer.Between(t1, t2), gateway_port, first, last);
    PrintStats("MESSAGE_CREATE -> POST first segment, wire:", first);
    PrintStats("MESSAGE_CREATE -> POST last segment, wire:", last);
  }
  std::vector<testsupport::Event> connects = fake.All(testsupport::Where({{"ev", "connect"}}));
  size_t tunnels = connects.size();
  std::string at;
  for (const testsupport::Event& c : connects) at += " " + c.at("t");
  std::vector<testsupport::Event> post_events = fake.All(testsupport::Where({{"ev", "rest"}, {"method", "POST"}}));
  size_t posts = post_events.size();
  std::map<std::string, int> per_tunnel;
  // Counts how the POSTs spread over the proxy tunnels, which shows how far connections were
  // reused. The keys are text, so tunnel "10" is listed before "2".
  for (const testsupport::Event& p : post_events) per_tunnel[p.at("tunnel")]++;
  std::string spread;
  for (const auto& [tunnel, n] : per_tunnel) spread += " tunnel " + tunnel + ": " + std::to_string(n) + ";";
  std::printf("POSTs per tunnel:%s\n", spread.c_str());
  std::printf("proxy tunnels opened in all: %zu (at ms:%s); POSTs: %zu\n", tunnels, at.c_str(), posts);
  const std::string done_at = replies.count("t") ? replies.at("t") : "?";
  std::printf("timing runs: op1_run ended at %s ms, reply_run at %s ms\n", op1.count("t") ? op1.at("t").c_str() : "?",
              done_at.c_str());
  program.Kill();
  return 0;
}
