/* The least a hand-off to a running editor instance can cost: list the proc
 * directory, read the pid file, resolve "localhost" and connect to the
 * announced port, write the message. No checks beyond what the I/O needs.
 *
 * Usage: handoff_baseline PROC_DIR [--numeric]
 *   --numeric connects to 127.0.0.1 without resolving "localhost". */
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int send_to(const char *port, const char *message, int numeric) {
    struct addrinfo hints = {0}, *addresses = NULL, *a;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (numeric) hints.ai_flags = AI_NUMERICHOST;
    if (getaddrinfo(numeric ? "127.0.0.1" : "localhost", port, &hints, &addresses) != 0) return -1;
    int sent = -1;
    for (a = addresses; a != NULL && sent < 0; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0)
            sent = write(fd, message, strlen(message)) == (ssize_t)strlen(message) ? 0 : -1;
        close(fd);
    }
    freeaddrinfo(addresses);
    return sent;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    int numeric = argc > 2 && strcmp(argv[2], "--numeric") == 0;
    DIR *dir = opendir(argv[1]);
    if (dir == NULL) return 1;
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char path[4096], content[4096];
        snprintf(path, sizeof path, "%s/%s", argv[1], entry->d_name);
        int fd = open(path, O_RDONLY);
        if (fd < 0) continue;
        ssize_t n = read(fd, content, sizeof content - 1);
        close(fd);
        if (n <= 0) continue;
        content[n] = '\0';
        /* {"port":N,"secret":"S"} as the stand-in writes it. */
        char *port = strstr(content, "\"port\":");
        char *secret = strstr(content, "\"secret\":");
        if (port == NULL || secret == NULL) continue;
        char port_text[16];
        snprintf(port_text, sizeof port_text, "%ld", strtol(port + 7, NULL, 10));
        char message[4096];
        snprintf(message, sizeof message,
                 "{\"url\":\"tovik://open?args_count=1&arg_0=a.txt&pwd=%%2Ftmp\",\"secret\":%.*s}",
                 (int)strcspn(secret + 9, "}"), secret + 9);
        if (send_to(port_text, message, numeric) == 0) break;
    }
    closedir(dir);
    return 0;
}
