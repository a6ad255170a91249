--
-- PostgreSQL database dump
--

SET statement_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SELECT pg_catalog.set_config('search_path', '', false);

CREATE SCHEMA app;

CREATE FUNCTION app.touch_updated_at() RETURNS trigger
    LANGUAGE plpgsql
    AS $$
BEGIN
    NEW.updated_at := now();
    RETURN NEW;
END;
$$;

CREATE FUNCTION app.slugify(txt text) RETURNS text
    LANGUAGE plpgsql IMMUTABLE
    AS $body$
DECLARE
    s text := lower(txt);
BEGIN
    -- a $$ inside this body closes nothing; only its own tag does
    s := regexp_replace(s, '[^a-z0-9]+', '-', 'g');
    RETURN trim(both '-' from s);
END;
$body$;

CREATE TABLE app.articles (
    id integer NOT NULL,
    title text NOT NULL,
    body text DEFAULT ''::text,
    updated_at timestamp with time zone
);

COMMENT ON TABLE app.articles IS 'Articles; one per row';

INSERT INTO app.articles (id, title, body) VALUES (1, 'It''s here; really', E'line one\nline two; \'quoted\'; end');
INSERT INTO app.articles (id, title, body) VALUES (2, 'Plain', 'C:\temp\');

ALTER TABLE ONLY app.articles
    ADD CONSTRAINT articles_pkey PRIMARY KEY (id);

CREATE TRIGGER articles_touch BEFORE UPDATE ON app.articles FOR EACH ROW EXECUTE FUNCTION app.touch_updated_at();

/* restored by hand; /* nested; */ still inside the comment; */
SELECT pg_catalog.setval('app.articles_id_seq', 2, true);

--
-- PostgreSQL database dump complete
--
