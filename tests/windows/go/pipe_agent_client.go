// pipe_agent_client.exe: a real client of the Windows OpenSSH agent pipe that
// nobody here wrote: Go's golang.org/x/crypto/ssh/agent, on a pipe opened
// with os.OpenFile as Go tools do. Lists the agent's keys, then has every key
// sign DATA with every signature kind its type offers (ssh-rsa,
// rsa-sha2-256, rsa-sha2-512 for RSA and RSA certificates; the one
// signature of the other types) and verifies each signature itself with the
// listed public key (a certificate's: with the key it certifies).
//
//	pipe_agent_client.exe PIPE_PATH DATA
//
// Prints "key TYPE COMMENT" per key (a certificate's: "key TYPE COMMENT
// cert KEYID", Go's reading of the certificate's key id), "verified FORMAT
// TYPE COMMENT" per signature; exits 1 on any failure.
package main

import (
	"fmt"
	"os"

	"golang.org/x/crypto/ssh"
	"golang.org/x/crypto/ssh/agent"
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "pipe_agent_client: "+format+"\n", args...)
	os.Exit(1)
}

func main() {
	if len(os.Args) != 3 {
		fail("usage: pipe_agent_client.exe PIPE_PATH DATA")
	}
	conn, err := os.OpenFile(os.Args[1], os.O_RDWR, 0)
	if err != nil {
		fail("open %s: %v", os.Args[1], err)
	}
	defer conn.Close()
	client := agent.NewClient(conn)
	keys, err := client.List()
	if err != nil {
		fail("list: %v", err)
	}
	if len(keys) == 0 {
		fail("the agent lists no keys")
	}
	data := []byte(os.Args[2])
	for _, key := range keys {
		public, err := ssh.ParsePublicKey(key.Blob)
		if err != nil {
			fail("parse %s: %v", key.Comment, err)
		}
		if certificate, ok := public.(*ssh.Certificate); ok {
			fmt.Printf("key %s %s cert %s\n", key.Type(), key.Comment, certificate.KeyId)
		} else {
			fmt.Printf("key %s %s\n", key.Type(), key.Comment)
		}
		flags := []agent.SignatureFlags{0}
		if key.Type() == ssh.KeyAlgoRSA || key.Type() == ssh.CertAlgoRSAv01 {
			flags = append(flags, agent.SignatureFlagRsaSha256, agent.SignatureFlagRsaSha512)
		}
		for _, flag := range flags {
			signature, err := client.SignWithFlags(key, data, flag)
			if err != nil {
				fail("sign with %s (flags %d): %v", key.Comment, flag, err)
			}
			if err := public.Verify(data, signature); err != nil {
				fail("verify %s signature of %s: %v", signature.Format, key.Comment, err)
			}
			fmt.Printf("verified %s %s %s\n", signature.Format, key.Type(), key.Comment)
		}
	}
}
