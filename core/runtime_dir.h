// The runtime directory the agent fills, and every path the library uses in
// it. Absolute paths are for code that always works on the real directory;
// the names below the root are for the readers that take the root as a
// parameter (their tests pass a temporary directory) and join it as
// "%s/%s".
#pragma once

#define QEL_RUNTIME_DIR "/.orvane"

namespace qel {

inline constexpr char kRuntimeRoot[] = QEL_RUNTIME_DIR;

// Mode markers and the library's own install places.
inline constexpr char kBoxwardenMarker[] = QEL_RUNTIME_DIR "/boxwarden";
inline constexpr char kInterceptorMarker[] = QEL_RUNTIME_DIR "/interceptor";
inline constexpr char kQellibLdMarker[] = QEL_RUNTIME_DIR "/cont/qellibld";
inline constexpr char kPlatformLibLd[] = QEL_RUNTIME_DIR "/bin/$PLATFORM/qellib-ld.so";
inline constexpr char kPlatformLib[] = QEL_RUNTIME_DIR "/bin/$PLATFORM/qellib.so";
inline constexpr char kFallbackLibLd[] = QEL_RUNTIME_DIR "/bin/qellib-ld.so";
inline constexpr char kFallbackLib[] = QEL_RUNTIME_DIR "/bin/qellib.so";
// The library paths with a doubled dollar sign, as some launchers leave them
// in LD_PRELOAD.
inline constexpr char kDoubledDollarLibLd[] = QEL_RUNTIME_DIR "/bin/$$PLATFORM/qellib-ld.so";
inline constexpr char kDoubledDollarLib[] = QEL_RUNTIME_DIR "/bin/$$PLATFORM/qellib.so";

// The agent's sockets.
inline constexpr char kAgentSocketPath[] = QEL_RUNTIME_DIR "/mendrel/qelaudit.sock";
inline constexpr char kTracerSocketPath[] = QEL_RUNTIME_DIR "/mendrel/qeltrace.sock";
// The audit agent's count of the connections it has taken: the socket's path
// with ".accepts" added.
inline constexpr char kAgentAcceptCountPath[] = QEL_RUNTIME_DIR "/mendrel/qelaudit.sock.accepts";

// The syscall-site store the agent provides.
inline constexpr char kSiteStorePath[] = QEL_RUNTIME_DIR "/binsyscalls.db";

// Names below the root.
inline constexpr char kContInfoName[] = "cont/cont.info";
inline constexpr char kContImageProfileName[] = "cont/policy.dat";
inline constexpr char kPolicyImageProfileName[] = "policy/policy.dat";
inline constexpr char kContImageDirProfileName[] = "cont/image/policy.dat";
inline constexpr char kModeRecordName[] = "mode/mode.dat";
inline constexpr char kBoxwardenModeName[] = "mode/mode_bw.txt";
inline constexpr char kBoxwardenReloadName[] = "boxwarden/.reload";
inline constexpr char kContainerIdName[] = "containerid";
inline constexpr char kRuntimePolicyDirName[] = "rtpol";       // container mode: rtpol/NAME.json
inline constexpr char kBoxwardenPolicyDirName[] = "policy";    // boxwarden: policy/NAME.json
inline constexpr char kSecretsDirName[] = "secrets";
inline constexpr char kSecretsReadyName[] = ".secrets_ready_flag";  // in the secrets directory
inline constexpr char kImageDirName[] = "image";
inline constexpr char kImageFilesName[] = "files.dat";             // in the image directory
inline constexpr char kIptablesDirName[] = "iptables";

}  // namespace qel
