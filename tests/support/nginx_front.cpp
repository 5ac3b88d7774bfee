#include "nginx_front.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "test_os.h"

extern char** environ;

namespace resttest {
namespace {

constexpr char kNginx[] = "/usr/sbin/nginx";

std::string Millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; }

}  // namespace

NginxFront::NginxFront(const std::string& cert_file, const std::string& key_file, int backend_port,
                       NginxOptions options)
    : dir_("nginx"),
      cert_file_(cert_file),
      key_file_(key_file),
      backend_port_(backend_port),
      options_(std::move(options)) {
  // nginx binds the port itself, and will not take 0 for "any". A port
  // found free here can be taken by another program before nginx binds it;
  // nginx then ends (after retrying for 2.5 s), and a new port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = options_.port ? *options_.port : testsupport::ClosedLoopbackPort();
    started_ = Launch();
    if (started_) break;
    const bool taken = ErrorLog().find("Address already in use") != std::string::npos;
    Stop();
    if (!taken || options_.port) break;
  }
}

NginxFront::~NginxFront() { Stop(); }

std::string NginxFront::MakeConfig() const {
  const std::string dir = dir_.path().string();
  std::ostringstream c;
  c << "# One test's nginx: in the foreground, one process, everything in this folder.\n"
       "daemon off;\n"
       "master_process off;\n";
  if (geteuid() == 0) {
    // As root nginx would look up the user "nobody" for its temporary
    // folders (and fail where there is none); one process never switches
    // user, so it names the one it runs as.
    const passwd* pw = getpwuid(geteuid());
    const group* gr = getgrgid(getegid());
    if (pw != nullptr && gr != nullptr) c << "user " << pw->pw_name << " " << gr->gr_name << ";\n";
  }
  c << "pid " << dir << "/nginx.pid;\n"
    << "lock_file " << dir << "/nginx.lock;\n"
    << "error_log " << dir << "/error.log " << options_.log_level << ";\n"
    << "events {\n"
       "    worker_connections 4096;\n"
       "}\n"
       "http {\n"
       "    log_format front '$connection $connection_requests $request_method $request_uri '\n"
       "                     '$server_protocol $status $upstream_status $request_time';\n"
    << "    access_log " << dir << "/access.log front;\n"
    << "    client_body_temp_path " << dir << "/client_body;\n"
    << "    proxy_temp_path " << dir << "/proxy;\n"
    << "    fastcgi_temp_path " << dir << "/fastcgi;\n"
    << "    uwsgi_temp_path " << dir << "/uwsgi;\n"
    << "    scgi_temp_path " << dir << "/scgi;\n"
    << "    upstream backend {\n"
    << "        server 127.0.0.1:" << backend_port_ << ";\n"
    << "        keepalive " << options_.upstream_keepalive << ";\n"
    << "    }\n"
    << "    server {\n"
    << "        listen 127.0.0.1:" << port_ << " ssl http2;\n"
    << "        ssl_certificate " << cert_file_ << ";\n"
    << "        ssl_certificate_key " << key_file_ << ";\n";
  if (options_.max_concurrent_streams) {
    c << "        http2_max_concurrent_streams " << *options_.max_concurrent_streams << ";\n";
  }
  if (options_.keepalive_requests) c << "        keepalive_requests " << *options_.keepalive_requests << ";\n";
  if (options_.keepalive_timeout) c << "        keepalive_timeout " << Millis(*options_.keepalive_timeout) << ";\n";
  if (options_.client_header_timeout) {
    c << "        client_header_timeout " << Millis(*options_.client_header_timeout) << ";\n";
  }
  if (options_.client_max_body_bytes) {
    c << "        client_max_body_size " << *options_.client_max_body_bytes << ";\n";
  }
  c << "        location / {\n"
       "            proxy_pass http://backend;\n"
       // HTTP/1.1 without "Connection: close", so that upstream connections
       // are kept; the client's Host goes through instead of "backend".
       "            proxy_http_version 1.1;\n"
       "            proxy_set_header Connection \"\";\n"
       "            proxy_set_header Host $http_host;\n";
  if (options_.upstream_read_timeout) {
    c << "            proxy_read_timeout " << Millis(*options_.upstream_read_timeout) << ";\n";
  }
  c << "        }\n";
  if (!options_.extra_server_directives.empty()) c << "        " << options_.extra_server_directives << "\n";
  c << "    }\n"
       "}\n";
  return c.str();
}

bool NginxFront::Launch() {
  const std::filesystem::path& dir = dir_.path();
  std::error_code ignored;
  for (const char* name : {"error.log", "stderr.log", "access.log", "nginx.pid"}) {
    std::filesystem::remove(dir / name, ignored);
  }
  dir_.Write("nginx.conf", MakeConfig());

  // Everything the child uses is made before the fork: between fork and
  // exec it may only make async-signal-safe calls.
  const std::string prefix = dir.string() + "/";
  const std::vector<std::string> args = {kNginx, "-p", prefix, "-c", prefix + "nginx.conf", "-e",
                                         prefix + "error.log"};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // NGINX in the environment would make nginx take sockets from it (as in
  // a binary upgrade) instead of binding its own.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NGINX=", 6) != 0) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int err_fd = open((prefix + "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (null_fd < 0 || err_fd < 0) {
    if (null_fd >= 0) close(null_fd);
    if (err_fd >= 0) close(err_fd);
    return false;
  }
  const pid_t parent = getpid();

  {
    std::lock_guard<std::mutex> l(mu_);
    pid_ = -1;
    exited_ = false;
    spawn_failed_ = false;
  }
  // nginx is the child of this thread, which lives until nginx has ended:
  // the parent-death signal is sent when the forking thread ends, so it
  // kills nginx only when the whole test program goes.
  waiter_ = std::thread([&, parent] {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);  // the test program has gone already
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(null_fd, 0);
      dup2(err_fd, 1);
      dup2(err_fd, 2);
      close_range(3, ~0U, 0);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      if (pid < 0) {
        spawn_failed_ = true;
        exited_ = true;
      } else {
        pid_ = pid;
      }
    }
    cv_.notify_all();
    if (pid < 0) return;
    // Waits without reaping, so that the pid stays taken (by a zombie)
    // until Stop() has sent its last signal.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      exited_ = true;
    }
    cv_.notify_all();
  });

  // The thread reads argv, envp and the descriptors only before it forks.
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return pid_ > 0 || spawn_failed_; });
  close(null_fd);
  close(err_fd);
  // nginx writes its pid file once it has read its configuration and bound
  // its port, and ends at once if it cannot.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!exited_ && std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(dir / "nginx.pid", ignored)) return true;
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return false;
}

void NginxFront::Stop() {
  if (!waiter_.joinable()) return;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);  // nginx's fast shutdown: connections are closed at once
      if (!cv_.wait_for(lock, std::chrono::seconds(5), [this] { return exited_; })) kill(pid_, SIGKILL);
    }
  }
  waiter_.join();
  std::lock_guard<std::mutex> l(mu_);
  if (pid_ > 0) {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

std::string NginxFront::ErrorLog() const {
  std::string log = dir_.Read("error.log");
  const std::string err = dir_.Read("stderr.log");
  if (!err.empty()) log += "[standard error]\n" + err;
  return log;
}

std::string NginxFront::AccessLog() const { return dir_.Read("access.log"); }

std::string NginxFront::Config() const { return dir_.Read("nginx.conf"); }

bool NginxAvailable() {
  static const bool available = [] {
    if (access(kNginx, X_OK) != 0) return false;
    FILE* p = popen((std::string(kNginx) + " -V 2>&1").c_str(), "r");
    if (p == nullptr) return false;
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
    pclose(p);
    return out.find("--with-http_ssl_module") != std::string::npos &&
           out.find("--with-http_v2_module") != std::string::npos;
  }();
  return available;
}

}  // namespace resttest
