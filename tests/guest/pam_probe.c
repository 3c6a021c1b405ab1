/* Opens and closes one PAM session of the service given on the command line
 * for a user, then prints the calling process's /proc/self/cgroup. Shows on
 * its own whether the guest's PAM stack for that service moves a process
 * into the user's slice, without lumivor or its library. */
#include <security/pam_appl.h>
#include <security/pam_misc.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s SERVICE USER\n", argv[0]);
        return 2;
    }
    struct pam_conv conv = {misc_conv, NULL};
    pam_handle_t *pamh = NULL;
    int rc = pam_start(argv[1], argv[2], &conv, &pamh);
    if (rc != PAM_SUCCESS) {
        fprintf(stderr, "pam_start: %d\n", rc);
        return 1;
    }
    rc = pam_open_session(pamh, PAM_SILENT);
    if (rc != PAM_SUCCESS) {
        fprintf(stderr, "pam_open_session: %s\n", pam_strerror(pamh, rc));
        pam_end(pamh, rc);
        return 1;
    }
    rc = pam_close_session(pamh, PAM_SILENT);
    if (rc != PAM_SUCCESS)
        fprintf(stderr, "pam_close_session: %s\n", pam_strerror(pamh, rc));
    pam_end(pamh, rc);
    FILE *f = fopen("/proc/self/cgroup", "re");
    int c;
    while (f && (c = fgetc(f)) != EOF)
        putchar(c);
    if (f)
        fclose(f);
    return rc == PAM_SUCCESS ? 0 : 1;
}
