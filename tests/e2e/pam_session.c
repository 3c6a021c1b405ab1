/* Opens and closes a PAM session of the given service for a user, as the
 * preload library does, and prints the process's cgroups while the session
 * is open. Checks the host's PAM set-up independently of the library.
 *
 *   pam-session SERVICE USER
 */
#include <security/pam_appl.h>
#include <security/pam_misc.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: pam-session SERVICE USER\n");
        return 2;
    }
    struct pam_conv conv = {misc_conv, NULL};
    pam_handle_t *pamh = NULL;
    int rc = pam_start(argv[1], argv[2], &conv, &pamh);
    if (rc != PAM_SUCCESS) {
        fprintf(stderr, "pam_start: %s\n", pam_strerror(pamh, rc));
        return 1;
    }
    rc = pam_open_session(pamh, PAM_SILENT);
    if (rc != PAM_SUCCESS) {
        fprintf(stderr, "pam_open_session: %s\n", pam_strerror(pamh, rc));
        pam_end(pamh, rc);
        return 1;
    }
    FILE *f = fopen("/proc/self/cgroup", "re");
    char line[1024];
    while (f && fgets(line, sizeof line, f)) fputs(line, stdout);
    if (f) fclose(f);
    rc = pam_close_session(pamh, PAM_SILENT);
    if (rc != PAM_SUCCESS) {
        fprintf(stderr, "pam_close_session: %s\n", pam_strerror(pamh, rc));
        pam_end(pamh, rc);
        return 1;
    }
    pam_end(pamh, PAM_SUCCESS);
    return 0;
}
