// Where the peer tests find what setup.sh installed, and small process helpers.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrune::peers {

std::string SourceDir();
std::string BuildDir();
// tests/peers/node_modules/<package>/<path>; empty when it is not there.
std::string Module(const std::string& package, const std::string& path);
// The Node 22 the npm packages ship, else a node on PATH; empty when there is none.
std::string Node();
// Only the Node 22 build (the conformance suite needs it); empty when missing.
std::string Node22();
// Empty when every named module file is installed, else the reason to skip.
std::string MissingModules(const std::vector<std::pair<std::string, std::string>>& files);
// A program on PATH, or empty.
std::string Which(const std::string& program);

// A port nobody listens on right now (loopback).
int FreePort();
// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);
bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout);

// Process ids of every live descendant of this process (zombies excluded).
std::set<int> Descendants(int root);
// Waits until the process tree under root (root itself excluded) shrinks to `allowed`.
bool WaitForDescendants(int root, const std::set<int>& allowed, std::chrono::milliseconds timeout);

// Live processes whose environment holds exactly this NAME=VALUE entry.
std::vector<int> ProcessesWithEnv(const std::string& entry);
// Waits until no live process has that entry.
bool WaitForNoProcessWithEnv(const std::string& entry, std::chrono::milliseconds timeout);

}  // namespace tavrune::peers
