//go:build cgo

// With cgo the program links the C library dynamically: the library is
// preloaded into it, and the Go runtime's own system calls are what the
// instrumentation must catch.
package main

// #include <unistd.h>
import "C"

func init() { C.getpid() }
