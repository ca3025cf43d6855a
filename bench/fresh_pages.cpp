// Faults in fresh anonymous memory as the reader and the fills meet it: SIZE MB mapped, 4 KB
// or 2 MB pages asked for, one byte written in every 4 KB page by THREADS threads, each on a
// run of its own. Prints the milliseconds from the first write to the last. Run once per
// fresh process by bench/page_sizes.py.
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[3], "4k") != 0 && strcmp(argv[3], "2m") != 0)) {
        fprintf(stderr, "usage: fresh_pages SIZE_MB THREADS 4k|2m\n");
        return 2;
    }
    const size_t bytes = (size_t)atol(argv[1]) << 20;
    const int threads = atoi(argv[2]) > 0 ? atoi(argv[2]) : 1;
    const size_t huge = (size_t)2 << 20;
    // Mapped 2 MB-aligned, so that every 2 MB of it can be one page.
    char *map = (char *)mmap(nullptr, bytes + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        perror("fresh_pages: mmap");
        return 1;
    }
    char *p = (char *)(((uintptr_t)map + huge - 1) / huge * huge);
    madvise(p, bytes, strcmp(argv[3], "2m") == 0 ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    auto start = std::chrono::steady_clock::now();
    auto touch = [&](int t) {
        const size_t chunks = bytes / huge, from = chunks * t / threads * huge, to = chunks * (t + 1) / threads * huge;
        for (size_t a = from; a < to; a += 4096)
            *(volatile char *)(p + a) = 1;
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; t++)
        pool.emplace_back(touch, t);
    touch(0);
    for (std::thread &t : pool)
        t.join();
    printf("%.2f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
