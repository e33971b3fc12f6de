/* The C interface's DLL as a program of another compiler or language meets it: loaded at run
 * time, each export found by its undecorated name with GetProcAddress, and called through
 * declarations of this file's own (cdecl, as documented), without the library's header. A
 * server is registered, a client connects to it and reports, and the server is unregistered.
 * Prints "getprocaddress-ok" when every step did what the documentation says. */
#define WIN32_LEAN_AND_MEAN
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

/* Layout handed to the DLL by pointer. No shared header checks it, so field order, types and
   calling convention must be kept in step with the DLL by hand. */
typedef struct {
  size_t size;
  void* user;
  int(__cdecl* report)(void* user, int code, const char* text, size_t length, int* count);
  void(__cdecl* release)(void* user);
} callbacks_t;

/* With cdecl the caller removes the arguments from the stack; a pointer type with another
   convention would unbalance it on 32-bit x86. */
typedef const char*(__cdecl* text_fn)(void);
typedef const char*(__cdecl* status_text_fn)(int);
/* The int is a status, 0 for success; the handle comes back through the second argument. */
typedef int(__cdecl* connect_fn)(const char*, void**);
typedef int(__cdecl* get_fn)(void*, void**);
typedef int(__cdecl* report_fn)(void*, int, const char*, size_t, int*);
typedef void(__cdecl* release_fn)(void*);
typedef int(__cdecl* register_fn)(const callbacks_t*, void**);
typedef int(__cdecl* unregister_fn)(void*);

static HMODULE dll;
/* Raised by find and expect, which both carry on, so one run lists several failures; main turns
   the total into its exit code. */
static int failures;

static FARPROC find(const char* name) {
  FARPROC f = GetProcAddress(dll, name);
  if (f == NULL) {
    printf("FAIL: no export named %s\n", name);
    ++failures;
  }
  return f;
}

static void expect(int ok, const char* what) {
  if (!ok) {
    printf("FAIL: %s\n", what);
    ++failures;
  }
}

static int taken;

/* The count mixes code, length and number of calls, so it shows that all arguments arrived: the
   first report gives 100 + 3 + 1 = 104. Any text but "jam" is refused with 9. */
static int __cdecl on_report(void* user, int code, const char* text, size_t length, int* count) {
  (void)user;
  *count = code + (int)length + ++taken;
  return memcmp(text, "jam", 3) == 0 ? 0 : 9;
}

int main(void) {
  text_fn version, last_error;
  status_text_fn status_text;
  connect_fn connect;
  get_fn get;
  report_fn report;
  release_fn client_release, error_server_release, server_release;
  register_fn server_register;
  unregister_fn server_unregister;
  callbacks_t callbacks;
  void *server = NULL, *client = NULL, *errors = NULL;
  int count = 0;

  dll = LoadLibraryA("tavkscannererror_c.dll");
  if (dll == NULL) {
    printf("FAIL: tavkscannererror_c.dll not loaded (error %lu)\n", GetLastError());
    return 1;
  }
  /* The step through void (*)(void), the generic function pointer type, keeps compilers from
     warning about a cast between unlike signatures. */
  version = (text_fn)(void (*)(void))find("tavkscan_version");
  last_error = (text_fn)(void (*)(void))find("tavkscan_last_error_text");
  status_text = (status_text_fn)(void (*)(void))find("tavkscan_status_text");
  connect = (connect_fn)(void (*)(void))find("tavkscan_connect");
  get = (get_fn)(void (*)(void))find("tavkscan_client_get");
  report = (report_fn)(void (*)(void))find("tavkscan_error_server_report");
  client_release = (release_fn)(void (*)(void))find("tavkscan_client_release");
  error_server_release = (release_fn)(void (*)(void))find("tavkscan_error_server_release");
  server_register = (register_fn)(void (*)(void))find("tavkscan_server_register");
  server_unregister = (unregister_fn)(void (*)(void))find("tavkscan_server_unregister");
  server_release = (release_fn)(void (*)(void))find("tavkscan_server_release");
  /* These two are only looked up, never called. */
  expect(find("tavkscan_set_report_callback") != NULL, "tavkscan_set_report_callback");
  expect(find("tavkscan_set_call_deadline") != NULL, "tavkscan_set_call_deadline");
  /* A decorated name is not what the DLL exports. */
  expect(GetProcAddress(dll, "_tavkscan_connect") == NULL, "no decorated _tavkscan_connect");
  /* Must come before the first call: a name not found has left a NULL pointer. */
  if (failures > 0) return 1;

  expect(strcmp(version(), "18.0.0") == 0, "version 18.0.0");
  expect(strcmp(status_text(1), "no server could be reached") == 0, "text of status 1");
  /* Has to run before server_register, while there is nothing to connect to; the handle must stay
     NULL on failure. */
  expect(connect(NULL, &client) == 1 && client == NULL, "connect with no server: status 1");
  expect(strlen(last_error()) > 0, "a text after the failure");

  /* Zeroing leaves user and release NULL; on_report ignores user. */
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.size = sizeof callbacks;
  callbacks.report = on_report;
  expect(server_register(&callbacks, &server) == 0, "register");
  expect(connect(NULL, &client) == 0, "connect to the registered server");
  /* The NULL tests here and below stop a failed step from passing its missing handle to the next
     call. */
  expect(client != NULL && get(client, &errors) == 0, "get");
  expect(errors != NULL && report(errors, 100, "jam", 3, &count) == 0, "report");
  expect(count == 104, "the server's count");
  /* The callback's own 9 is not passed through; the caller sees status 4 instead. */
  expect(report(errors, 100, "xyz", 3, &count) == 4, "a failing callback: status 4");
  error_server_release(errors);
  client_release(client);
  expect(server_unregister(server) == 0, "unregister");
  /* The handle outlives the unregistering and is released only afterwards, so a second attempt
     gets a status. */
  expect(server_unregister(server) == 8, "unregister again: status 8");
  server_release(server);

  if (failures > 0) return 1;
  printf("getprocaddress-ok\n");
  return 0;
}
