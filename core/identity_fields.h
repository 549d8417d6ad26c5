// The workload identity texts of the context record, one row each. Every
// user is made from these rows: the record's fields and their getters, the
// container information reader, the start-up log, the release at shutdown,
// and both builders of the audit event.
//
//   X(member, Key, cont_info_key, getter, log_label, event_key, event_place)
//
//   member         field of qel::Context: heap text owned by the record, null when unset
//   Key            suffix of the field's index kId<Key> (and container information key kCi<Key>)
//   cont_info_key  key of the container information line that fills it ("" when none does)
//   getter         exported getter that returns the text (borrowed)
//   log_label      label of its start-up log line
//   event_key      member name in the audit event ("" when not reported)
//   event_place    where the event carries it (IdentityEvent, without the kEv prefix)
//
// The rows are in the order of the start-up log; the groups are split where
// the log puts other facts between them (see log_facts in core/start.cc).
#pragma once

// Before the container-level encryption switch.
#define QEL_IDENTITY_BEFORE_ENCRYPTION(X)                                                                   \
  X(audit_id, Id, "id", qellib_get_auditid, "audit id         ", "", None)                                \
  X(container_name, ContName, "contname", qellib_get_container, "container        ", "container", Head)   \
  X(container_id, ContId, "contid", qellib_get_containerid, "container id     ", "containerid", Head)

// Before the library paths.
#define QEL_IDENTITY_BEFORE_LIBRARY(X)                                                                      \
  X(image_name, ImageName, "imagename", qellib_get_imagename, "image name       ", "image", Head)         \
  X(image_id, ImageId, "imageid", qellib_get_imageid, "image id         ", "imageid", Head)               \
  X(profile_id, ProfileId, "profileid", qellib_get_profileid, "profile id       ", "", None)              \
  X(user_name, ContUser, "contuser", qellib_get_username, "username         ", "user", User)              \
  X(user_id, ContUid, "contuid", qellib_get_userid, "uid              ", "uid", User)

// Before the function directory and the user ids.
#define QEL_IDENTITY_BEFORE_FUNCTION_DIR(X)                                                                 \
  X(pod_name, PodName, "podname", qellib_get_podname, "pod name         ", "podname", Workload)           \
  X(pod_namespace, PodNs, "podns", qellib_get_podns, "pod ns           ", "podnamespace", Workload)       \
  X(pod_deployment, PodDeployment, "poddeployment", qellib_get_poddeployment, "pod deployment   ",       \
    "poddeployment", Workload)                                                                            \
  X(pod_type, PodType, "podtype", qellib_get_podtype, "pod type         ", "podtype", Workload)           \
  X(pod_daemonset, PodDaemonSet, "pod_dameonset", qellib_get_poddaemonset, "pod daemonset    ",          \
    "poddaemonset", Workload)                                                                             \
  X(pod_job, PodJob, "pod_job", qellib_get_podjob, "pod job          ", "podjob", Workload)               \
  X(cf_space, CfSpace, "cf_space", qellib_get_cfspace, "cf space         ", "cfspace", Workload)          \
  X(cf_app_name, CfAppName, "cf_appname", qellib_get_cfappname, "cf app name      ", "cfappname",        \
    Workload)                                                                                             \
  X(cf_app_guid, CfAppGuid, "cf_appguid", qellib_get_cfappguid, "cf app guid      ", "cfappguid",        \
    Workload)                                                                                             \
  X(cf_organization, CfOrg, "cf_org", qellib_get_cforg, "cf organization  ", "cforg", Workload)          \
  X(aws_region, AwsRegion, "", qellib_get_aws_region, "aws_region       ", "location", Function)         \
  X(aws_lambda_function, AwsLambda, "", qellib_get_aws_lambda_name, "aws_lambda       ", "function",     \
    Function)

// Before the same-namespace flag.
#define QEL_IDENTITY_BEFORE_SAME_NS(X)                                                                      \
  X(agent_pid_ns, AgentPidNs, "agent_pid_ns", qellib_get_agentpid_ns, "agent-pid ns     ", "", None)

// After it.
#define QEL_IDENTITY_LAST(X)                                                                                \
  X(cont_create_time, ContCreateTime, "cont_create_time", qellib_get_cont_createtime,                     \
    "cont create time ", "", None)                                                                        \
  X(target_mounts, TargetMounts, "target_mounts", qellib_get_target_mounts, "target mounts    ", "", None) \
  X(container_engine, ContainerEngine, "container_engine", qellib_get_container_engine,                   \
    "container engine ", "", None)                                                                        \
  X(container_ip, ContIp, "cont_ip", qellib_get_container_ip, "container ip     ", "container_ip",       \
    Address)

#define QEL_IDENTITY_FIELDS(X)         \
  QEL_IDENTITY_BEFORE_ENCRYPTION(X)    \
  QEL_IDENTITY_BEFORE_LIBRARY(X)       \
  QEL_IDENTITY_BEFORE_FUNCTION_DIR(X)  \
  QEL_IDENTITY_BEFORE_SAME_NS(X)       \
  QEL_IDENTITY_LAST(X)
