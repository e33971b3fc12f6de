# gdb script: the report of a Wine process that died of a signal, read from its core dump.
#   gdb -batch -nx -q -x crash-report.py /usr/lib/wine/wine CORE   (env TAVK_OUR_MODULES_DIR)
# Prints the faulting thread's frames as module+offset (Windows modules too: they are file
# mappings in the core), the words on its stack that point into Windows modules (gdb cannot
# unwind through those without their unwind tables), one line per other thread, and a last
# line "verdict: KIND", where KIND is
#   ours                the faulting frame is in a module of ours (the build's bin directory)
#   wine-thread-start   the one crash of Wine's own we know (see below); with TAVK_CORE_CUT set
#                       (the process was killed while it wrote the dump) also its innermost
#                       frames alone
#   unknown             anything else
#
# wine-thread-start: a thread that has not finished starting in Wine is killed because the
# process ends. Wine fills in the thread's saved %gs only when the thread enters Windows code,
# so the quit signal's handler loads %gs 0, the C library faults through it, and the fault's
# handler faults the same way inside itself: the kernel ends the process with SIGSEGV. The
# pattern, all of it: SIGSEGV; the fault in pthread_getspecific called by Wine's NtCurrentTeb
# with %gs 0; two signal frames; below them only Wine's thread start (ntdll.so, the C library:
# it was still talking to the wineserver); no frame in any Windows module. (The other threads
# show the process ending: one is in NtTerminateProcess or exit, when gdb can unwind it.)
import os
import subprocess
import gdb

PREFIX = "wine-run: "
ours_dir = os.path.realpath(os.environ.get("TAVK_OUR_MODULES_DIR", "/nonexistent"))


def say(text=""):
    print(PREFIX + text)


def pe_layout(path):
    """(SizeOfImage, [(start, end) of code sections], ImageBase) from a PE32 file's headers."""
    try:
        with open(path, "rb") as image:
            head = image.read(4096)
    except OSError:
        return None
    if head[:2] != b"MZ":
        return None
    nt = int.from_bytes(head[0x3C:0x40], "little")
    if head[nt:nt + 4] != b"PE\0\0":
        return None
    sections = int.from_bytes(head[nt + 6:nt + 8], "little")
    optional_size = int.from_bytes(head[nt + 20:nt + 22], "little")
    image_base = int.from_bytes(head[nt + 24 + 28:nt + 24 + 32], "little")
    size_of_image = int.from_bytes(head[nt + 24 + 56:nt + 24 + 60], "little")
    code = []
    table = nt + 24 + optional_size
    for i in range(sections):
        entry = head[table + 40 * i:table + 40 * (i + 1)]
        if len(entry) < 40:
            break
        virtual_size = int.from_bytes(entry[8:12], "little")
        rva = int.from_bytes(entry[12:16], "little")
        if int.from_bytes(entry[36:40], "little") & 0x20000000:  # IMAGE_SCN_MEM_EXECUTE
            code.append((rva, rva + virtual_size))
    return size_of_image, code, image_base


def read_mappings():
    """[(start, end, path, code ranges)] of the modules: a Windows module spans its image from
    the mapping of its headers; an ELF file spans its run of mappings."""
    text = gdb.execute("info proc mappings", to_string=True)
    modules = []
    for line in text.splitlines():
        parts = line.split()
        if len(parts) < 5 or not parts[0].startswith("0x"):
            continue
        start, end, offset = int(parts[0], 16), int(parts[1], 16), int(parts[3], 16)
        path = " ".join(parts[4:])
        if not path.startswith("/") or "(deleted)" in path:
            continue
        if modules and modules[-1][2] == path and start <= modules[-1][1] + 0x100000:
            modules[-1][1] = max(modules[-1][1], end)
            continue
        if offset != 0:
            continue
        layout = pe_layout(path) if path.lower().endswith((".dll", ".exe")) else None
        if layout:
            size, code, image_base = layout
            modules.append([start, start + size, path,
                            [(start + low, start + high) for low, high in code], image_base])
        else:
            modules.append([start, end, path, [(start, end)], None])
    return modules


MAPPINGS = []


def module_of(address):
    for low, high, path, _, _ in MAPPINGS:
        if low <= address < high:
            return path, address - low
    return None, 0


def in_windows_code(address):
    for low, high, path, code, _ in MAPPINGS:
        if low <= address < high:
            return is_windows_module(path) and any(a <= address < b for a, b in code)
    return False


def is_windows_module(path):
    return path is not None and path.lower().endswith((".dll", ".exe", ".drv", ".sys"))


def is_ours(path):
    return path is not None and os.path.realpath(path).startswith(ours_dir + os.sep)


def function_in(path, offset):
    """The function at offset in one of our Windows modules, from its DWARF, if the cross
    binutils are there."""
    base = next((m[4] for m in MAPPINGS if m[2] == path and m[4] is not None), None)
    if base is None:
        return ""
    try:
        out = subprocess.run(["i686-w64-mingw32-addr2line", "-f", "-C", "-e", path,
                              "0x%x" % (base + offset)], capture_output=True, text=True,
                             timeout=20).stdout.split("\n")
    except (OSError, subprocess.SubprocessError):
        return ""
    return "  " + out[0] if out and out[0] not in ("", "??") else ""


def describe(address):
    path, offset = module_of(address)
    if path is None:
        return "0x%08x  ?" % address
    text = "0x%08x  %s+0x%x" % (address, os.path.basename(path), offset)
    return text + ("  [ours]" + function_in(path, offset) if is_ours(path) else "")


ELF_SYMBOLS = {}


def elf_symbol(path, offset):
    """The dynamic symbol at offset in a shared library of the system (its first segment is at
    address 0), for a frame gdb could not name (a core cut short has no list of libraries)."""
    if path not in ELF_SYMBOLS:
        table = []
        try:
            out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True,
                                 text=True, timeout=20).stdout
        except (OSError, subprocess.SubprocessError):
            out = ""
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "TtWi":
                table.append((int(parts[0], 16), parts[2].split("@")[0]))
        ELF_SYMBOLS[path] = sorted(table)
    best = None
    for address, name in ELF_SYMBOLS[path]:
        if address > offset:
            break
        best = name if address == offset else "%s+0x%x" % (name, offset - address)
    return best


def frames_of(thread, limit=40):
    thread.switch()
    frames = []
    frame = gdb.newest_frame()
    while frame is not None and len(frames) < limit:
        if frame.type() == gdb.SIGTRAMP_FRAME:
            frames.append(("signal", 0, None, 0))
        else:
            sp = int(frame.read_register("esp")) & 0xFFFFFFFF
            name = frame.name()
            path, offset = module_of(frame.pc())
            if name is None and path is not None and ".so" in os.path.basename(path):
                name = elf_symbol(path, offset)
            frames.append(("code", frame.pc(), name, sp))
        try:
            frame = frame.older()
        except gdb.error:
            break
    return frames


def stack_words(sp, limit=1 << 20):
    """[(address, word)] from sp up to the end of its stack (at most limit bytes) whose word
    points into the code of Windows modules."""
    inferior = gdb.selected_inferior()
    size = limit
    while size >= 4096:
        try:
            data = inferior.read_memory(sp, size).tobytes()
            break
        except gdb.MemoryError:
            size //= 2
    else:
        return []
    words = ((sp + i, int.from_bytes(data[i:i + 4], "little")) for i in range(0, len(data) - 3, 4))
    return [(at, word) for at, word in words if in_windows_code(word)]


def windows_stack_of_syscall(words):
    """A thread in a system call runs on Wine's own stack, at whose top Wine keeps the Windows
    registers of the call: eip, then esp. The words of the Windows stack that esp names."""
    inferior = gdb.selected_inferior()
    for at, word in words:
        if os.path.basename(module_of(word)[0] or "").lower() != "ntdll.dll":
            continue
        try:
            esp = int.from_bytes(inferior.read_memory(at + 4, 4).tobytes(), "little")
        except gdb.MemoryError:
            continue
        found = stack_words(esp, 256 * 1024) if esp else []
        if found:
            return esp, found
    return None, []


def signal_number():
    try:
        return int(gdb.parse_and_eval("$_siginfo.si_signo"))
    except gdb.error:
        return None


def wine_thread_start(frames, code, modules, gs):
    names = [name or "" for _, name in code]
    base = [os.path.basename(path or "") for path in modules]
    return (
        len(code) >= 4
        and names[0] == "pthread_getspecific"
        and names[1] == "NtCurrentTeb"
        and base[1] == "ntdll.so"
        and gs == 0
        and sum(1 for f in frames if f[0] == "signal") == 2
        and base[-1].startswith("libc.so")
        and not any(is_windows_module(path) for path in modules)
        and all(b in ("ntdll.so", "") or b.startswith(("libc.so", "ld-linux")) for b in base)
    )


def wine_fault_alone(code, modules, gs):
    """The innermost frames of wine-thread-start, when the dump ends there: a process killed
    while it wrote its core dump leaves no more. %gs 0 in the C library comes from Wine's signal
    handler loading a thread's saved %gs that Wine has not filled in yet: Windows code that
    zeroes %gs has it put back by that same handler."""
    base = [os.path.basename(path or "") for path in modules]
    return (
        len(code) >= 2
        and (code[0][1] or "").split("+")[0] == "pthread_getspecific"
        and base[0].startswith("libc.so")
        and base[1] == "ntdll.so"
        and gs == 0
        and not any(is_windows_module(path) for path in modules)
    )


def main():
    global MAPPINGS
    MAPPINGS = read_mappings()
    signo = signal_number()
    faulting = gdb.selected_thread()
    say("--- the faulting thread (LWP %d, signal %s), from the core dump ---"
        % (faulting.ptid[1], signo if signo is not None else "?"))
    frames = [f for f in frames_of(faulting) if f[0] == "signal" or f[1] != 0]
    for n, (kind, pc, name, _) in enumerate(frames):
        if kind == "signal":
            say("  #%-2d <signal handler called>" % n)
        else:
            say("  #%-2d %s%s" % (n, describe(pc), "  " + name if name else ""))
    faulting.switch()
    gs = int(gdb.parse_and_eval("$gs")) & 0xFFFF
    say("  %%gs at the fault: 0x%x" % gs)
    # Signal handlers run on a stack of their own: look at the stack the first signal came on.
    last_signal = max([n for n, f in enumerate(frames) if f[0] == "signal"], default=-1)
    after = [f for f in frames[last_signal + 1:] if f[0] == "code"]
    words = stack_words(after[0][3] if after else int(gdb.parse_and_eval("$sp")) & 0xFFFFFFFF)
    if words:
        say("--- words on its stack that point into Windows code (return addresses, perhaps) ---")
        for _, word in words[:40]:
            say("  " + describe(word))
        esp, windows = windows_stack_of_syscall(words)
        if windows:
            say("--- the same on the Windows stack it entered Wine from (esp 0x%08x) ---" % esp)
            for _, word in windows[:40]:
                say("  " + describe(word))
    for thread in gdb.selected_inferior().threads():
        if thread.ptid == faulting.ptid:
            continue
        names = [f[2] for f in frames_of(thread, 12) if f[0] == "code" and f[2]]
        say("--- thread LWP %d: %s" % (thread.ptid[1], " < ".join(names[:6]) or "?"))
    faulting.switch()

    code = [(f[1], f[2]) for f in frames if f[0] == "code"]
    modules = [module_of(pc)[0] for pc, _ in code]
    if code and is_ours(modules[0]):
        verdict = "ours"
    elif signo == 11 and wine_thread_start(frames, code, modules, gs):
        verdict = "wine-thread-start"
    elif signo == 11 and os.environ.get("TAVK_CORE_CUT") and wine_fault_alone(code, modules, gs):
        say("the core dump was cut short: judged by the fault alone, pthread_getspecific on %gs 0"
            " under Wine's signal handler, which only a thread Wine has not finished starting has")
        verdict = "wine-thread-start"
    else:
        verdict = "unknown"
    say("verdict: " + verdict)


main()
