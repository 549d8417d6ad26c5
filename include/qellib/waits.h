// Exported start-up resource waits: what the first process of a container
// waits for before it starts (secrets, image file information, the network
// queue), and the placeholders it leaves when a resource did not appear.
#pragma once

#include "qellib/export.h"

QEL_EXTERN_C_BEGIN

// In process 1 only: records container-level encryption and waits a bounded
// time for each resource the environment announces, in the runtime
// directory /.orvane. errno is preserved.
QEL_API void qellib_wait_for_resources(void);
// Create the placeholders under /.orvane where absent, never replacing what
// exists: the secrets directory with an empty ready flag file, the image
// directory with an empty files.dat, the iptables directory (directories
// 0755, files 0644). 0, or -1 with errno ENOSYS when mkdir or open cannot be
// resolved.
QEL_API int qellib_create_secrets_ready_flag_dir(void);
QEL_API int qellib_create_empty_policy_files_file(void);
QEL_API int qellib_create_iptables_dir(void);
// 0 when netfilter queue 49 is present, 1 when not, -1 with errno ENOSYS when
// the stream functions cannot be resolved.
QEL_API int qellib_is_nfqueue_init(void);

QEL_EXTERN_C_END
