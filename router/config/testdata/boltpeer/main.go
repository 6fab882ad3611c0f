// boltpeer: the bbolt side of the configuration store's tests and benchmark.
//
//	boltpeer check DB        bbolt's consistency check, plus key order in every bucket
//	boltpeer dump DB         every key of every bucket, one line each:
//	                         <bucket path, hex parts joined by "/"> <key hex> <value hex>
//	boltpeer write DB SEED   writes a new database (thousands of keys, values that
//	                         overflow pages, deletions that fill the freelist, nested and
//	                         inline buckets), then dumps it
//	boltpeer pagesize DB PS  writes a new database with pages of PS bytes over several
//	                         commits, then dumps it
//	boltpeer bench DB        the store benchmark's work, done by bbolt; prints figures
//	boltpeer batch DB N SIZE one transaction of N keys with values of SIZE bytes;
//	                         prints its time and the peak memory of the process
package main

import (
	"bufio"
	"bytes"
	"encoding/hex"
	"fmt"
	"math/rand"
	"os"
	"strconv"
	"strings"
	"syscall"
	"time"

	bolt "go.etcd.io/bbolt"
)

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: boltpeer check|dump|write|pagesize|bench|batch DB [ARGS]")
		os.Exit(2)
	}
	cmd, path := os.Args[1], os.Args[2]
	var err error
	switch cmd {
	case "check":
		err = check(path)
	case "dump":
		err = dumpFile(path)
	case "write":
		seed := int64(1)
		if len(os.Args) > 3 {
			seed, err = strconv.ParseInt(os.Args[3], 10, 64)
		}
		if err == nil {
			err = write(path, seed)
		}
		if err == nil {
			err = dumpFile(path)
		}
	case "pagesize":
		var ps int
		if len(os.Args) > 3 {
			ps, err = strconv.Atoi(os.Args[3])
		}
		if err == nil {
			err = writePageSize(path, ps)
		}
		if err == nil {
			err = dumpFile(path)
		}
	case "bench":
		err = bench(path)
	case "batch":
		var n, size int
		if len(os.Args) > 4 {
			n, err = strconv.Atoi(os.Args[3])
			if err == nil {
				size, err = strconv.Atoi(os.Args[4])
			}
		}
		if err == nil {
			err = batch(path, n, size)
		}
	default:
		err = fmt.Errorf("unknown command %q", cmd)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "boltpeer:", err)
		os.Exit(1)
	}
}

func openReadOnly(path string) (*bolt.DB, error) {
	return bolt.Open(path, 0600, &bolt.Options{ReadOnly: true, Timeout: 10 * time.Second})
}

func check(path string) error {
	db, err := openReadOnly(path)
	if err != nil {
		return err
	}
	defer db.Close()
	return db.View(func(tx *bolt.Tx) error {
		var problems []string
		for e := range tx.Check() {
			problems = append(problems, e.Error())
		}
		err := tx.ForEach(func(name []byte, b *bolt.Bucket) error {
			return checkOrder([]string{string(name)}, b, &problems)
		})
		if err != nil {
			return err
		}
		if len(problems) > 0 {
			return fmt.Errorf("%d problems:\n%s", len(problems), strings.Join(problems, "\n"))
		}
		fmt.Println("ok")
		return nil
	})
}

// checkOrder walks a bucket and its nested buckets and reports keys out of order.
func checkOrder(path []string, b *bolt.Bucket, problems *[]string) error {
	var prev []byte
	c := b.Cursor()
	for k, v := c.First(); k != nil; k, v = c.Next() {
		if prev != nil && bytes.Compare(prev, k) >= 0 {
			*problems = append(*problems, fmt.Sprintf("bucket %q: key %x not after %x", path, k, prev))
		}
		prev = append(prev[:0], k...)
		if v == nil {
			if nb := b.Bucket(k); nb != nil {
				if err := checkOrder(append(path, string(k)), nb, problems); err != nil {
					return err
				}
			}
		}
	}
	return nil
}

func dumpFile(path string) error {
	db, err := openReadOnly(path)
	if err != nil {
		return err
	}
	defer db.Close()
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	return db.View(func(tx *bolt.Tx) error {
		return tx.ForEach(func(name []byte, b *bolt.Bucket) error {
			return dumpBucket(w, hex.EncodeToString(name), b)
		})
	})
}

func dumpBucket(w *bufio.Writer, path string, b *bolt.Bucket) error {
	return b.ForEach(func(k, v []byte) error {
		if v == nil {
			return dumpBucket(w, path+"/"+hex.EncodeToString(k), b.Bucket(k))
		}
		_, err := fmt.Fprintf(w, "%s %s %s\n", path, hex.EncodeToString(k), hex.EncodeToString(v))
		return err
	})
}

func randomValue(rng *rand.Rand) []byte {
	var n int
	switch r := rng.Intn(100); {
	case r < 5:
		n = 0
	case r < 70:
		n = 1 + rng.Intn(100)
	case r < 90:
		n = 100 + rng.Intn(2000)
	default:
		n = 5000 + rng.Intn(40000) // spans several pages
	}
	v := make([]byte, n)
	rng.Read(v)
	return v
}

func write(path string, seed int64) error {
	_ = os.Remove(path)
	db, err := bolt.Open(path, 0600, nil)
	if err != nil {
		return err
	}
	defer db.Close()
	rng := rand.New(rand.NewSource(seed))
	const keys = 4000
	key := func(i int) []byte { return []byte(fmt.Sprintf("key.%05d", i)) }

	err = db.Update(func(tx *bolt.Tx) error {
		cfg, err := tx.CreateBucket([]byte("config"))
		if err != nil {
			return err
		}
		for _, i := range rng.Perm(keys) {
			if err := cfg.Put(key(i), randomValue(rng)); err != nil {
				return err
			}
		}
		// Keys that sort around the prefix walks the tests make.
		for _, k := range []string{"a", "a.B", "a.b", "a.c", "ab", "\xff\x00", "ünï.cödé"} {
			if err := cfg.Put([]byte(k), []byte("v:"+k)); err != nil {
				return err
			}
		}
		// A nested bucket with a tree of its own, and an inline one.
		nested, err := cfg.CreateBucket([]byte("key.02000.nested"))
		if err != nil {
			return err
		}
		for i := 0; i < 300; i++ {
			if err := nested.Put(key(i), randomValue(rng)); err != nil {
				return err
			}
		}
		tiny, err := cfg.CreateBucket([]byte("key.03000.tiny"))
		if err != nil {
			return err
		}
		if err := tiny.Put([]byte("x"), []byte("y")); err != nil {
			return err
		}
		other, err := tx.CreateBucket([]byte("other"))
		if err != nil {
			return err
		}
		for i := 0; i < 500; i++ {
			if err := other.Put(key(i), randomValue(rng)); err != nil {
				return err
			}
		}
		inl, err := tx.CreateBucket([]byte("inline"))
		if err != nil {
			return err
		}
		return inl.Put([]byte("k"), []byte("v"))
	})
	if err != nil {
		return err
	}

	// Rounds of deletions and rewrites, each its own commit, to fill the freelist.
	for round := 0; round < 12; round++ {
		err = db.Update(func(tx *bolt.Tx) error {
			cfg := tx.Bucket([]byte("config"))
			for j := 0; j < 400; j++ {
				k := key(rng.Intn(keys))
				var err error
				switch rng.Intn(3) {
				case 0:
					err = cfg.Delete(k)
				case 1:
					err = cfg.Put(k, randomValue(rng))
				default:
					err = cfg.Put(k, bytes.Repeat([]byte{byte(j)}, rng.Intn(20000)))
				}
				if err != nil {
					return err
				}
			}
			return nil
		})
		if err != nil {
			return err
		}
	}
	return nil
}

func bench(path string) error {
	_ = os.Remove(path)
	db, err := bolt.Open(path, 0600, nil)
	if err != nil {
		return err
	}
	defer db.Close()
	const n = 10000
	bucket := []byte("config")
	key := func(i int) []byte { return []byte(fmt.Sprintf("bench.key.%05d", i)) }
	value := bytes.Repeat([]byte("v"), 64)
	err = db.Update(func(tx *bolt.Tx) error {
		b, err := tx.CreateBucket(bucket)
		if err != nil {
			return err
		}
		for i := 0; i < n; i++ {
			if err := b.Put(key(i), value); err != nil {
				return err
			}
		}
		return nil
	})
	if err != nil {
		return err
	}
	keys := make([][]byte, n)
	for i := range keys {
		keys[i] = key(i)
	}

	// Random Get, one read transaction each, value copied out.
	rng := rand.New(rand.NewSource(1))
	gets := 0
	start := time.Now()
	for time.Since(start) < time.Second {
		for j := 0; j < 1000; j++ {
			k := keys[rng.Intn(n)]
			var out string
			_ = db.View(func(tx *bolt.Tx) error {
				if v := tx.Bucket(bucket).Get(k); v != nil {
					out = string(v)
				}
				return nil
			})
			_ = out
		}
		gets += 1000
	}
	getRate := float64(gets) / time.Since(start).Seconds()

	// GetAll of every key under the prefix into a map.
	rounds := 0
	start = time.Now()
	prefix := []byte("bench.")
	for time.Since(start) < time.Second {
		m := make(map[string]string)
		_ = db.View(func(tx *bolt.Tx) error {
			c := tx.Bucket(bucket).Cursor()
			for k, v := c.Seek(prefix); k != nil && bytes.HasPrefix(k, prefix); k, v = c.Next() {
				m[string(k)] = string(v)
			}
			return nil
		})
		if len(m) != n {
			return fmt.Errorf("GetAll found %d keys", len(m))
		}
		rounds++
	}
	getAllMs := time.Since(start).Seconds() * 1000 / float64(rounds)

	// Single-key commits.
	commits := 0
	start = time.Now()
	for time.Since(start) < 2*time.Second {
		k := keys[rng.Intn(n)]
		if err := db.Update(func(tx *bolt.Tx) error { return tx.Bucket(bucket).Put(k, value) }); err != nil {
			return err
		}
		commits++
	}
	commitRate := float64(commits) / time.Since(start).Seconds()

	fmt.Printf("get_per_sec %.0f\ngetall_ms %.3f\ncommit_per_sec %.1f\n", getRate, getAllMs, commitRate)
	return nil
}

// writePageSize writes keys of several sizes, some overflowing pages, over a few
// commits with deletions, in a file of pages of ps bytes.
func writePageSize(path string, ps int) error {
	_ = os.Remove(path)
	db, err := bolt.Open(path, 0600, &bolt.Options{PageSize: ps})
	if err != nil {
		return err
	}
	defer db.Close()
	rng := rand.New(rand.NewSource(int64(ps)))
	for round := 0; round < 4; round++ {
		err = db.Update(func(tx *bolt.Tx) error {
			cfg, err := tx.CreateBucketIfNotExists([]byte("config"))
			if err != nil {
				return err
			}
			for i := 0; i < 300; i++ {
				k := []byte(fmt.Sprintf("key.%04d", rng.Intn(1000)))
				if rng.Intn(4) == 0 {
					if err := cfg.Delete(k); err != nil {
						return err
					}
					continue
				}
				if err := cfg.Put(k, bytes.Repeat([]byte{byte(i)}, rng.Intn(3*ps))); err != nil {
					return err
				}
			}
			return nil
		})
		if err != nil {
			return err
		}
	}
	return nil
}

// batch puts n keys with values of size bytes in one transaction, as one large
// set_all does, and reports the time and the process's peak resident memory.
func batch(path string, n, size int) error {
	_ = os.Remove(path)
	db, err := bolt.Open(path, 0600, nil)
	if err != nil {
		return err
	}
	defer db.Close()
	value := bytes.Repeat([]byte("v"), size)
	start := time.Now()
	err = db.Update(func(tx *bolt.Tx) error {
		b, err := tx.CreateBucketIfNotExists([]byte("config"))
		if err != nil {
			return err
		}
		for i := 0; i < n; i++ {
			if err := b.Put([]byte(fmt.Sprintf("plugins.bench.key.%07d", i)), value); err != nil {
				return err
			}
		}
		return nil
	})
	if err != nil {
		return err
	}
	elapsed := time.Since(start)
	var ru syscall.Rusage
	if err := syscall.Getrusage(syscall.RUSAGE_SELF, &ru); err != nil {
		return err
	}
	fmt.Printf("batch_seconds %.3f\npeak_rss_mb %.1f\n", elapsed.Seconds(), float64(ru.Maxrss)/1024)
	return nil
}
