#include "peer_process.h"

#include "time_scale.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace nodrixtest {

std::string Hex(const std::string& s) {
  static const char k[] = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    o.push_back(k[c >> 4]);
    o.push_back(k[c & 15]);
  }
  return o.empty() ? "-" : o;
}

std::string Unhex(const std::string& h) {
  if (h == "-") return {};
  std::string o;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    o.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return o;
}

uint64_t Fnv(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (pid_ < 0) return;
  reader_ = std::thread([this] { ReadLoop(); });
}

PeerProcess::~PeerProcess() {
  if (to_child_ >= 0) close(to_child_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait();
  }
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) close(from_child_);
}

void PeerProcess::Send(const std::string& line) {
  std::string l = line + "\n";
  size_t off = 0;
  while (off < l.size()) {
    ssize_t n = write(to_child_, l.data() + off, l.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void PeerProcess::ReadLoop() {
  std::string partial;
  char buf[65536];
  for (;;) {
    ssize_t n = read(from_child_, buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t pos;
    while ((pos = partial.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(partial.substr(0, pos));
      partial.erase(0, pos + 1);
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::string PeerProcess::WaitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(timeout);
  for (;;) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (it->compare(0, prefix.size(), prefix) == 0) {
        std::string l = *it;
        lines_.erase(it);
        return l;
      }
    }
    if (eof_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->compare(0, prefix.size(), prefix) == 0) {
          std::string l = *it;
          lines_.erase(it);
          return l;
        }
      }
      return {};
    }
  }
}

std::vector<std::string> PeerProcess::TakeAll(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (auto it = lines_.begin(); it != lines_.end();) {
    if (it->compare(0, prefix.size(), prefix) == 0) {
      out.push_back(*it);
      it = lines_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void PeerProcess::Kill(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

void PeerProcess::Wait() {
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

// Local ports of this process's TCP and UDP sockets, read from the kernel's tables.
std::vector<std::pair<std::string, int>> OwnSocketPorts() {
  std::set<std::string> inodes;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[256] = {0};
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, n).rfind("socket:[", 0) == 0) {
        inodes.insert(std::string(target + 8, n - 9));
      }
    }
    closedir(d);
  }
  std::vector<std::pair<std::string, int>> out;
  for (const char* proto : {"tcp", "udp"}) {
    std::ifstream f(std::string("/proc/self/net/") + proto);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream is(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      is >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      if (!inodes.count(inode)) continue;
      int port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
      out.push_back({proto, port});
    }
  }
  return out;
}

}  // namespace nodrixtest
