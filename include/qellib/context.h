// Exported workload context: the container id, the container information
// file, the workload identity getters, the boxwarden container id file, the
// same-namespace agent test and the runtime protection switch.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qellib/export.h"

QEL_EXTERN_C_BEGIN

// New text: the container id found in /proc/self/cgroup, or an empty text.
QEL_API char* qellib_container(void);
// Reads the container information into the context (caller holds the policy
// lock); 0 when the file was read, non-zero otherwise (fallback identity set).
QEL_API int qellib_read_cont_info_file(void);
// Reads the container information file into a new zero-terminated buffer
// (caller frees) and its length; 0 success, 1 failure.
QEL_API int qellib_read_cont_info_file_data(char** data, size_t* length);
QEL_API void qellib_save_container_id(void);
QEL_API int qellib_read_fnwarden_env(void);
QEL_API void qellib_set_contencrypt(const char* text);
QEL_API int qellib_is_cont_level_enc(void);
QEL_API int qellib_runtime_protection_on(void);
// 0 when the agent shares this process's pid namespace, else 1.
QEL_API int qellib_check_same_ns_agent(void);
QEL_API int qellib_check_same_ns_agent_sched(void);
QEL_API uint32_t qellib_get_same_ns_agent(void);

// Workload identity getters: borrowed texts owned by the context, may be null.
QEL_API const char* qellib_get_auditid(void);
QEL_API const char* qellib_get_containerid(void);
QEL_API const char* qellib_get_container(void);
QEL_API const char* qellib_get_username(void);
QEL_API const char* qellib_get_userid(void);
QEL_API const char* qellib_get_imagename(void);
QEL_API const char* qellib_get_profileid(void);
QEL_API const char* qellib_get_podname(void);
QEL_API const char* qellib_get_podns(void);
QEL_API const char* qellib_get_poddeployment(void);
QEL_API const char* qellib_get_podtype(void);
QEL_API const char* qellib_get_agentpid_ns(void);
QEL_API const char* qellib_get_cont_createtime(void);
QEL_API const char* qellib_get_target_mounts(void);
QEL_API const char* qellib_get_container_engine(void);
QEL_API const char* qellib_get_cfappname(void);
QEL_API const char* qellib_get_cfappguid(void);
QEL_API const char* qellib_get_cfspace(void);
QEL_API const char* qellib_get_cforg(void);
QEL_API const char* qellib_get_poddaemonset(void);
QEL_API const char* qellib_get_podjob(void);
QEL_API const char* qellib_get_imageid(void);
QEL_API const char* qellib_get_container_ip(void);
QEL_API const char* qellib_get_aws_region(void);
QEL_API const char* qellib_get_aws_lambda_name(void);
// Seconds and microseconds of the container creation time (known time only).
QEL_API long long qellib_get_cont_createtime_sec(void);
QEL_API long long qellib_get_cont_createtime_usec(void);

QEL_EXTERN_C_END
