#include "linux/run_token.h"

#include "linux/oldest_c_library.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

int hold_run_token(int folder) {
    // Not close-on-exec: inherited by the child and by what it starts (linux/run_token.h).
    int token = openat(folder, run_token_unplaced_name,
                       O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
    if (token < 0) return -1;
    // A new file nobody else has opened: the lock is free, and never waited for.
    const bool placed = flock(token, LOCK_SH | LOCK_NB) == 0 &&
                        linkat(folder, run_token_unplaced_name, folder, run_token_name,
                               0 /* the name as it is */) == 0;
    // Its result is not examined: an unplaced name that stays is removed with the folder.
    unlinkat(folder, run_token_unplaced_name, 0);
    if (!placed) {
        close(token);
        return -1;
    }
    return token;
}

int take_dead_run_token(int folder) {
    // O_NONBLOCK: a pipe planted under the token's name is opened without waiting for a writer,
    // then refused as no plain file.
    int token =
        openat(folder, run_token_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (token < 0) return -1;
    struct stat status {};
    if (file_status(token, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(token);
        return -1;
    }
    // Without waiting: held (EWOULDBLOCK), or locks refused here, is not proven dead.
    if (flock(token, LOCK_EX | LOCK_NB) != 0) {
        close(token);
        return -1;
    }
    return token;
}
